/*
 * Turns the aggregate's per-process records into sorted rows for commands and cgroups, and a
 * lookup by pid. Each builder collects into a map first, then orders the result by event total.
 * The results hold pointers and views to the records they were given, so those must outlive them
 * unchanged.
 */
#include "process_groups.h"

#include <algorithm>
#include <map>
#include <string>

namespace report {

namespace {

// The name settles equal counts, so the order doesn't depend on how the hash map was walked.
bool busier(const std::pair<std::string_view, uint64_t> &x, const std::pair<std::string_view, uint64_t> &y) {
    return x.second != y.second ? x.second > y.second : x.first < y.first;
}

void add_counts(stats::Counts &into, const stats::Counts &c) {
    for (size_t i = 0; i < stats::column_count; ++i) into.add(i, c.by_type[i]);
}

// The group's files: each pid's merged, then sorted.
void gather_files(ProcessGroup &g) {
    // Keyed by file, so 3 events from one pid and 4 from another become one entry of 7.
    std::unordered_map<std::string_view, uint64_t> files;
    for (const Process *p : g.pids) {
        for (const auto &[file, n] : p->files) files[file] += n;
        g.files_past_cap += p->files_past_cap;
    }
    g.files.assign(files.begin(), files.end());
    std::sort(g.files.begin(), g.files.end(), busier);
}

}  // namespace

std::vector<ProcessGroup> group_processes(const NameMap<Process> &processes) {
    std::map<std::pair<std::string_view, std::string_view>, ProcessGroup> by_command;
    for (const auto &[key, p] : processes) {
        ProcessGroup &g = by_command[{p.name, p.exe}];
        g.name = p.name;
        g.exe = p.exe;
        g.pids.push_back(&p);
        g.guessed += p.guess ? 1 : 0;
        add_counts(g.counts, p.counts);
    }
    std::vector<ProcessGroup> groups;
    groups.reserve(by_command.size());
    for (auto &[command, g] : by_command) {
        std::sort(g.pids.begin(), g.pids.end(), [](const Process *x, const Process *y) {
            if (x->counts.total != y->counts.total) return x->counts.total > y->counts.total;
            if (x->pid != y->pid) return x->pid < y->pid;
            // For the same total and pid, the process that is no guess comes first.
            return x->guess < y->guess;
        });
        // Needs g.pids complete, and must run before g is moved from.
        gather_files(g);
        groups.push_back(std::move(g));
    }
    // by_command was in name order: a stable sort keeps it among equals.
    std::stable_sort(groups.begin(), groups.end(), [](const ProcessGroup &x, const ProcessGroup &y) {
        return x.counts.total > y.counts.total;
    });
    return groups;
}

std::unordered_map<int64_t, const Process *> known_by_pid(const NameMap<Process> &processes) {
    std::unordered_map<int64_t, const Process *> by_pid;
    for (const auto &[key, p] : processes) {
        if (p.guess) continue;
        const auto [it, fresh] = by_pid.emplace(p.pid, &p);
        // The null entry stays: if it were erased, a third process with this pid would look like
        // the only one. Callers must expect null as well as a missing pid.
        if (!fresh) it->second = nullptr;  // more than one process had this pid
    }
    return by_pid;
}

std::vector<CgroupRow> cgroup_rows(const Aggregate &a, size_t most_commands) {
    std::map<std::string_view, CgroupRow> rows;
    for (const auto &[path, counts] : a.cgroups()) rows[path] = {path, &counts, 0, {}, 0};
    for (const auto &[key, p] : a.processes()) {
        const auto it = rows.find(p.cgroup);
        // Processes add no rows: one whose cgroup has no counts is left out.
        if (p.cgroup.empty() || it == rows.end()) continue;
        CgroupRow &r = it->second;
        ++r.pids;
        r.commands.push_back(p.name);
    }
    std::vector<CgroupRow> out;
    out.reserve(rows.size());
    for (auto &[path, r] : rows) {
        // unique drops only adjacent repeats, so the names are sorted first.
        std::sort(r.commands.begin(), r.commands.end());
        r.commands.erase(std::unique(r.commands.begin(), r.commands.end()), r.commands.end());
        if (r.commands.size() > most_commands) {
            // Taken before the cut: 5 distinct names with most_commands 3 leave 3 names and a
            // remainder of 2.
            r.more_commands = r.commands.size() - most_commands;
            r.commands.resize(most_commands);
        }
        out.push_back(std::move(r));
    }
    // rows was in path order, which equal totals keep.
    std::stable_sort(out.begin(), out.end(), [](const CgroupRow &x, const CgroupRow &y) {
        return x.counts->total > y.counts->total;
    });
    return out;
}

}  // namespace report
