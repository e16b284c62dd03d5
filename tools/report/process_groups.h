// The processes of a log grouped by command: one group for each name and
// executable, with its pids inside and the files all of them touched. Pids
// without a name form one group of their own ("unnamed"), never a blank row.
// Built when the page is written, from the aggregate's bounded processes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "aggregate.h"

namespace report {

struct ProcessGroup {
    std::string_view name;  // "" for the unnamed group
    std::string_view exe;   // "" when not known
    stats::Counts counts;
    std::vector<const Process *> pids;  // the busiest first
    size_t guessed = 0;                 // pids that are owner guesses
    // Events per file of all its pids, the busiest first.
    std::vector<std::pair<std::string_view, uint64_t>> files;
    uint64_t files_past_cap = 0;  // events on files past the aggregate's bound

    bool unnamed() const { return name.empty(); }
};

// The groups, the busiest first; equal totals by name, then executable.
std::vector<ProcessGroup> group_processes(const NameMap<Process> &processes);

// The processes the monitor knew by the kernel's word, by pid: to name a
// process's parent. A pid that stood for several processes over the log
// (a reused pid, an exec under a new name) names none of them.
std::unordered_map<int64_t, const Process *> known_by_pid(const NameMap<Process> &processes);

// Events by cgroup with the pids and the commands in each, the busiest first.
struct CgroupRow {
    std::string_view path;
    const stats::Counts *counts = nullptr;
    size_t pids = 0;
    std::vector<std::string_view> commands;  // distinct names in byte order, the first most_commands
    size_t more_commands = 0;                // distinct names past those
};
std::vector<CgroupRow> cgroup_rows(const Aggregate &a, size_t most_commands);

}  // namespace report
