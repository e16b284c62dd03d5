// Running the trawlet binary in end-to-end tests: a child process with its
// standard output and error captured, bounded waits, and a guaranteed end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "files.h"
#include "numbered.h"
#include "process_spawn.h"
#include "temp_dir.h"

namespace e2e {

using namespace std::chrono_literals;

// The binary under test (TRAWLET_BIN, when set, names another).
const char *trawlet_bin();
// What runs the binary under test (or binary, a copy of it) with args: the
// binary itself, or TRAWLET_LAUNCHER (an absolute path: no PATH is searched)
// running it, such as qemu-aarch64-static for an arm64 build. Throws for a
// fanotify monitor that a test would start beside others (see
// tests/fanotify_alone.cmake).
tst::Launch trawlet_launch(const std::vector<std::string> &args, const char *binary = nullptr);
// The binary under test, copied where any user can run it: a checkout may
// lie in a folder that only its owner can enter (a home directory, or one
// made by mktemp -d, mode 0700), out of reach of the user a test runs the
// monitor as. The copy is made once, in a directory of its own under /tmp
// (mode 0755, writable by its owner alone), and removed when the tests end.
const std::string &binary_for_any_user();
// Waits until process pid has stopped (SIGSTOP): only then does a flood go
// unread. False after 10 s.
bool wait_stopped(pid_t pid);

// The result of a run that has ended.
struct Outcome {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

// Runs trawlet with args to its end (it must end by itself: use -a or an
// option that exits). Killed after limit.
Outcome run(const std::vector<std::string> &args, std::chrono::milliseconds limit = 20s,
            const std::vector<std::string> &env = {});

// A monitor running in the background. The destructor always ends it.
// A user other than root to run the monitor as, without supplementary groups.
struct RunAs {
    uid_t uid;
    gid_t gid;
};

// A file to send the monitor's standard output to, made or emptied before
// the monitor starts; out() then stays empty.
struct StdoutTo {
    std::string path;
};

// Another program, named by its absolute path: never looked for on PATH.
struct Program {
    std::string path;
};

class Monitor {
public:
    // Starts trawlet with args; cwd, when not empty, is its working directory.
    explicit Monitor(const std::vector<std::string> &args, const std::string &cwd = "",
                     const std::vector<std::string> &env = {});
    // Starts another program with args, the same way.
    Monitor(const Program &program, const std::vector<std::string> &args, const std::string &cwd = "");
    // Starts trawlet with args as another user.
    Monitor(const std::vector<std::string> &args, const RunAs &as);
    // Starts trawlet with args, its standard output going to a file.
    Monitor(const std::vector<std::string> &args, const StdoutTo &to, const std::string &cwd = "");
    // Starts trawlet with args, running prepare in the child right before it
    // becomes trawlet (to put it under a seccomp filter, say).
    Monitor(const std::vector<std::string> &args, void (*prepare)());
    // Starts what launch says (trawlet_launch(args), changed, for the monitor):
    // its standard output and error are read as they come where they are
    // pipes.
    explicit Monitor(const tst::Launch &launch);
    ~Monitor();
    Monitor(const Monitor &) = delete;
    Monitor &operator=(const Monitor &) = delete;

    pid_t pid() const { return pid_; }
    // Waits until the monitor's inotify instance holds at least n watches.
    bool wait_watches(size_t n, std::chrono::milliseconds limit = 20s);
    // Number of watches of its inotify instance now (0 if none is open).
    size_t watches() const;
    // Waits until standard output holds text (collecting as it comes).
    bool wait_out(const std::string &text, std::chrono::milliseconds limit = 10s);
    bool wait_err(const std::string &text, std::chrono::milliseconds limit = 10s);
    // Waits until the monitor has handled all that is queued for it and its
    // report has arrived whole: it then sleeps in its wait for notifications,
    // on its descriptor (and the mount table's) and without a time limit,
    // which both backends do only with their queue empty and nothing held
    // back (a batch gathering, a move awaiting its other half), after
    // flushing the report. The kernel queues
    // a notification before the call causing it returns, so after a test's
    // calls nothing more comes of them from here on. (Under fanotify, any
    // activity on the filesystem wakes the monitor: it may seldom be idle.)
    bool wait_idle(std::chrono::milliseconds limit = 10s);
    // Waits until no new output has arrived for quiet.
    void settle(std::chrono::milliseconds quiet = 300ms, std::chrono::milliseconds limit = 10s);
    // Sends sig and waits for the end (SIGKILL after limit).
    Outcome stop(int sig, std::chrono::milliseconds limit = 10s);
    // Output so far.
    const std::string &out() const { return out_; }
    const std::string &err() const { return err_; }

private:
    void start(const tst::Launch &launch);
    bool pump(std::chrono::milliseconds wait);
    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_, err_;
    bool ended_ = false;
    int status_ = -1;
};

// Runs another program with args to its end; killed after limit.
Outcome run_program(const Program &program, const std::vector<std::string> &args,
                    std::chrono::milliseconds limit = 20s);
// The first of paths that is an executable file; empty when none is.
std::string find_program(const std::vector<std::string> &paths);

using tst::numbered;
using tst::read_file;
using tst::TempDir;
using tst::write_file;

// Makes path and its missing parents.
void make_dirs(const std::string &path);
// Splits text into lines (without their newlines).
std::vector<std::string> lines(const std::string &text);
// Runs a shell command line to its end; returns its exit status.
int sh(const std::string &cmd);

}  // namespace e2e
