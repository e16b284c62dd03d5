// What a log comes to, gathered line by line in bounded memory: the counts
// by type, path, directory and process, the timeline, the renames and
// deletions in order, the lifecycle records, the losses, and the lines that
// could not be read. Every list and map has a bound; what lies past it is
// counted, never dropped in silence.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/string_hash.h"
#include "dir_timeline.h"
#include "record.h"
#include "stats.h"
#include "timeline.h"

namespace report {

struct Limits {
    size_t paths = stats::default_cap;             // distinct files kept (and directories)
    size_t path_bytes = stats::default_max_bytes;  // bytes each of the two tables keeps (stats.h)
    // Bytes kept for all the rest, each text's bytes and a cost per entry:
    // the processes and the files of each, the renames and deletions, the
    // lifecycle records and markers, their types, the runs followed, the
    // hosts, runs and backends listed.
    size_t text_bytes = size_t{64} << 20;
    size_t processes = 10000;       // distinct processes kept
    size_t process_files = 200000;  // (process, file) pairs kept, in all
    size_t changes = 1000;          // renames and deletions listed
    size_t lifecycle = 500;         // lifecycle records listed
    size_t markers = 1000;          // losses, starts and stops on the timeline
    size_t bad_shown = 5;           // unparsable lines shown
    size_t names = 16;              // hosts, runs, backends listed
    size_t timeline_buckets = 200000;
    size_t cgroups = 1000;               // distinct cgroups counted
    size_t dir_timelines = 20000;        // directories whose events over time are followed
    size_t dir_timeline_cells = 200000;  // buckets of those, in all
};

template <typename V>
using NameMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

struct Process {
    int64_t pid = 0;
    std::string name;
    bool guess = false;  // the inotify backend's owner guess
    int64_t ppid = 0;    // the last parent seen, 0 when none was
    std::string exe;     // the first known, "" when none was
    // The first command line known, when one was; cut: not whole.
    std::vector<std::string> cmdline;
    bool cmdline_cut = false;
    std::string cgroup;  // the first known, "" when none was
    stats::Counts counts;
    NameMap<uint64_t> files;      // events per file, while the pairs' bound allows
    uint64_t files_past_cap = 0;  // events on files past it
};

// A rename or a deletion, as the log has it: from (old) to (new), "" where
// not known. A move into the tree has its path in the tree as to.
struct Change {
    uint64_t line = 0;
    std::optional<int64_t> time_us;
    bool rename = false;
    std::string from, to, proc;
    int64_t pid = 0;
    Record::Moved moved = Record::Moved::within;
    bool place_unknown = false;
};

// A lifecycle record, listed and, with a time, marked on the timeline.
struct Lifecycle {
    uint64_t line = 0;
    std::optional<int64_t> time_us;
    std::string type;
    std::string detail;
    std::string run;
};

struct BadLine {
    uint64_t line = 0;
    std::string why;
    std::string text;  // its start, bounded
};

// The bytes left of a bound shared by several lists, and the entries it
// refused.
class ByteBudget {
public:
    explicit ByteBudget(size_t bytes) : left_(bytes), limit_(bytes) {}
    // Charges bytes: false, and nothing charged, when they do not fit.
    bool take(size_t bytes);
    size_t limit() const { return limit_; }
    uint64_t refused() const { return refused_; }

private:
    size_t left_;
    size_t limit_;
    uint64_t refused_ = 0;
};

// A bounded set of names in their first-seen order, with the number of
// records naming each.
class NameList {
public:
    NameList(size_t most, ByteBudget &budget) : most_(most), budget_(&budget) {}
    void add(std::string_view name);
    const std::vector<std::pair<std::string, uint64_t>> &names() const { return names_; }
    // Records naming one past the bound.
    uint64_t more() const { return more_; }

private:
    size_t most_;
    ByteBudget *budget_;
    std::vector<std::pair<std::string, uint64_t>> names_;
    uint64_t more_ = 0;
};

class Aggregate {
public:
    explicit Aggregate(const Limits &limits = {});

    // Reads one line of the log (without its newline); line_no counts from 1.
    // too_long: the line was cut at the reader's bound.
    void add_line(std::string_view line, uint64_t line_no, bool too_long = false);

    const Limits &limits() const { return limits_; }
    uint64_t lines() const { return lines_; }
    uint64_t events() const { return files_.all().total; }
    const stats::Table &files() const { return files_; }
    const stats::Table &directories() const { return dirs_; }
    const Timeline &timeline() const { return timeline_; }
    std::optional<int64_t> first_us() const { return first_us_; }
    std::optional<int64_t> last_us() const { return last_us_; }
    uint64_t events_without_time() const { return untimed_; }
    const NameList &hosts() const { return hosts_; }
    const NameList &runs() const { return runs_; }
    const NameList &backends() const { return backends_; }
    const NameMap<Process> &processes() const { return processes_; }
    uint64_t processes_past_cap() const { return processes_past_cap_; }  // their events
    uint64_t events_without_process() const { return no_process_; }
    // Events by cgroup, once any record had a "cgroup" member; those whose
    // cgroup is null (not known) are counted apart, as are those of cgroups
    // past the bound.
    bool has_cgroups() const { return has_cgroups_; }
    const NameMap<stats::Counts> &cgroups() const { return cgroups_; }
    uint64_t events_without_cgroup() const { return no_cgroup_; }
    uint64_t cgroups_past_cap() const { return cgroups_past_cap_; }
    const DirTimelines &dir_timelines() const { return dir_timelines_; }
    const std::vector<Change> &changes() const { return changes_; }
    uint64_t changes_total() const { return changes_total_; }
    const std::vector<Lifecycle> &lifecycle() const { return lifecycle_; }
    const std::vector<Lifecycle> &markers() const { return markers_; }
    const std::map<std::string, uint64_t> &lifecycle_counts() const { return lifecycle_counts_; }
    uint64_t lifecycle_total() const { return lifecycle_total_; }
    // Records that carry a "seq", and the numbers missing between them.
    uint64_t sequenced() const { return sequenced_; }
    uint64_t seq_missing() const { return seq_missing_; }
    uint64_t seq_backwards() const { return seq_backwards_; }
    // Records of runs whose sequence numbers are not followed: past the bound
    // of runs followed.
    uint64_t runs_not_followed() const { return runs_not_followed_; }
    // Losses, starts and stops past the bound of markers: not on the timeline.
    uint64_t markers_past_cap() const { return markers_past_cap_; }
    const ByteBudget &text_budget() const { return text_; }
    uint64_t lost_records() const { return count_of("TRAWLET_LOST"); }
    const std::vector<BadLine> &bad_lines() const { return bad_shown_; }
    uint64_t bad_total() const { return bad_total_; }

private:
    void add(const Record &r, uint64_t line_no);
    void add_event(const Record &r, uint64_t line_no);
    void add_lifecycle(const Record &r, uint64_t line_no);
    void add_envelope(const Record &r);
    void add_process(const Record &r, size_t column);
    void add_cgroup(const Record &r, size_t column);
    Process *process_of(const Record &r);
    void bad(std::string_view line, std::string why, uint64_t line_no);
    uint64_t count_of(const char *type) const;

    void mark(Lifecycle m);

    Limits limits_;
    ByteBudget text_;
    Record scratch_;
    std::string why_;
    uint64_t lines_ = 0;
    stats::Table files_;
    stats::Table dirs_;
    Timeline timeline_;
    std::optional<int64_t> first_us_, last_us_;
    uint64_t untimed_ = 0;
    NameList hosts_, runs_, backends_;
    NameMap<Process> processes_;
    std::string process_key_;
    size_t process_files_ = 0;
    uint64_t processes_past_cap_ = 0;
    uint64_t no_process_ = 0;
    bool has_cgroups_ = false;
    NameMap<stats::Counts> cgroups_;
    uint64_t no_cgroup_ = 0;
    uint64_t cgroups_past_cap_ = 0;
    DirTimelines dir_timelines_;
    std::vector<Change> changes_;
    uint64_t changes_total_ = 0;
    std::vector<Lifecycle> lifecycle_;
    std::vector<Lifecycle> markers_;
    std::map<std::string, uint64_t> lifecycle_counts_;
    uint64_t lifecycle_total_ = 0;
    NameMap<uint64_t> last_seq_;  // per run
    uint64_t sequenced_ = 0, seq_missing_ = 0, seq_backwards_ = 0;
    uint64_t runs_not_followed_ = 0;
    uint64_t markers_past_cap_ = 0;
    std::vector<BadLine> bad_shown_;
    uint64_t bad_total_ = 0;
};

}  // namespace report
