// One run of the race test: a plan's tree and workload done against the real
// monitor, with stalls and syncs, then the monitor at rest, its end, and the
// checks of its report.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "checker.h"
#include "monitor_process.h"
#include "workload.h"

namespace race {

// A run's base directory, removed with all it holds (links are removed, never
// followed). It is made under $TMPDIR when that is set, else under /tmp: a
// soak puts its trees on a filesystem of its own that way, where no other
// process's accesses (a fanotify monitor resolving directories on /) reach
// its watches.
class BaseDir {
public:
    BaseDir();
    ~BaseDir();
    BaseDir(const BaseDir &) = delete;
    BaseDir &operator=(const BaseDir &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

struct RunOptions {
    std::string binary;
    std::string backend;  // "inotify" (the default backend) or "fanotify"
    // How long a sync marker may take to be reported before the monitor is
    // taken for stuck.
    std::chrono::milliseconds sync_limit{10000};
    // The user the inotify monitor runs as ("" for the harness's own), by
    // name or as a number (see credentials_of); the tree is opened to it.
    // fanotify needs root, and stays so.
    std::string user;
    // Also stop the monitor at random moments during the workload, for up
    // to 20 ms at a time, apart from the workload's own stalls.
    bool random_stalls = false;
    bool strict_marks = false;  // a needless mark is a fault
};

// Bounds on what the monitor may hold.
inline constexpr long max_rss_kib = 64 * 1024;
inline constexpr size_t max_fds = 64;

struct RunReport {
    bool skipped = false;
    std::string skip_reason;
    std::vector<Op> setup;
    std::vector<Op> ops;   // the workload as done (ops that could not be done left out)
    std::vector<Op> tail;  // the rest: final sync, a marker in every directory, sync
    size_t ops_done = 0;   // fewer than ops.size() when the run was cut short
    std::vector<Fault> faults;
    std::vector<Received> lines;
    std::string err;
    long max_rss_kib = 0;
    size_t max_fds = 0;
    size_t watches = 0;
    size_t dirs = 0;
    size_t events = 0;            // report lines that are events
    size_t marked = 0;            // of them, marked
    std::vector<Fault> needless;  // the needless marks, faults or not

    bool has(const std::string &kind) const;
    // The run proves nothing: something outside took what the monitor
    // needs (see fault::environment).
    bool environment() const;
};

RunReport run_plan(const Plan &plan, const RunOptions &options);

// The ids of a user by name (nothing when there is none), or of a throwaway
// user by number (its group of the same number).
std::optional<Credentials> credentials_of(const std::string &user);

// What a failure prints: the operations, the first faults, the monitor's
// standard error.
std::string format_report(const RunReport &report, const std::string &title, size_t max_faults = 20);

// Reduces the workload of plan while its runs keep a fault of kind. Timing
// decides some faults, so a candidate counts as failing when one of `tries`
// runs shows the fault. At most max_runs runs, and about `budget` of time.
struct Reduction {
    std::vector<Op> ops;
    int runs = 0;
};
Reduction minimise(const Plan &plan, const RunOptions &options, const std::string &kind, int max_runs,
                   int tries, std::chrono::seconds budget);

// Runs plan up to tries times until a run shows a fault of kind; the last run.
RunReport run_until(const Plan &plan, const RunOptions &options, const std::string &kind, int tries);

}  // namespace race
