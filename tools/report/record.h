// One line of a -J or --envelope log, read into the few things the report
// uses. Names keep the exact bytes the monitor saw: where a JSON string could
// not carry them, the member with "_raw" appended does, and it wins.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace report {

struct Record {
    enum class Kind { event, lifecycle };
    Kind kind = Kind::event;
    std::string type;              // "FSE_DELETE", "TRAWLET_LOST", ...
    std::optional<size_t> column;  // the event's column of the tables (stats.h)
    std::string file;              // "filename"
    std::string newfile;           // "newfile": a rename's new path, "" when none
    std::string oldfile;           // "oldfile": where a move into the tree came from, "" when none
    // "moved": a rename with one side outside the tree.
    enum class Moved { within, out, in };
    Moved moved = Moved::within;
    // "place_known": false, or (in a log of format 1) a path that ended in
    // " (unknown)", taken off: the monitor could not place the event for sure.
    bool place_unknown = false;
    std::string proc;  // "proc"
    int64_t pid = 0;
    int64_t ppid = 0;
    // "pid_from": how the monitor found the pid. unsaid: an older record
    // without the member, whose backend tells.
    enum class PidFrom { unsaid, kernel, owner_guess, none };
    PidFrom pid_from = PidFrom::unsaid;
    std::string exe;                   // "exe" ("exe_raw" wins), "" when null or absent
    std::vector<std::string> cmdline;  // "cmdline", bounded (max_cmdline_bytes)
    bool cmdline_cut = false;          // "cmdline_cut", or cut here at the bound
    std::string cgroup;                // "cgroup", "" when null or absent
    bool has_cgroup = false;           // the record has a "cgroup" member, null or not
    std::optional<int64_t> time_us;    // "ts", else "timestamp", else "time"
    std::string host;                  // the envelope's members, "" when absent
    std::string run;
    std::string backend;
    std::optional<uint64_t> seq;
    // Members only the fanotify backend writes (inode, timestamp): without an
    // envelope's "backend", they tell the backend, and so whether the
    // process is the kernel's word or an owner guess.
    bool fanotify_members = false;
    // A lifecycle record's own members as text: "reason=signal watches=12".
    std::string detail;

    // The backend the record came from: its "backend", else as its members
    // tell.
    std::string_view backend_name() const;
    // True when the process is the inotify backend's guess (the first process
    // of the directory's owner), not the one that acted.
    bool process_is_guess() const {
        if (pid_from != PidFrom::unsaid) return pid_from == PidFrom::owner_guess;
        return backend_name() != "fanotify";
    }
};

// The deepest nesting of arrays and objects a line may hold, its own object
// counted: a record of the monitor's is at most 3 deep. Deeper lines are
// refused before anything is built from them.
constexpr int max_depth = 64;

// The bytes of a command line kept, its arguments together (the monitor
// writes at most 4096), and its arguments kept; past either, it is marked cut.
constexpr size_t max_cmdline_bytes = 4096;
constexpr size_t max_cmdline_args = 256;

// Reads line into rec. False, with why set, for a line that is not one JSON
// object with a string "type" (and for an event, a string "filename"), or
// that is nested deeper than max_depth.
bool parse_record(std::string_view line, Record &rec, std::string &why);

}  // namespace report
