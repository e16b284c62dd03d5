// The processes section: one row for each command, which opens onto its pids
// (their parent, how the monitor knew them, cgroup, command line) and onto
// the files they touched; and the cgroups section.
#include <algorithm>
#include <unordered_map>

#include "aggregate.h"
#include "html.h"
#include "html_parts.h"
#include "process_groups.h"

namespace report::page {

namespace {

// " N" and the text after it, appended piece by piece: g++ 12 at -O2 and
// above warns (-Wrestrict) about the insert that " " + a temporary string
// makes, where nothing can overlap.
void append_count_note(std::string &out, uint64_t n, const char *rest) {
    out += ' ';
    out += number(n);
    out += rest;
}

using ByPid = std::unordered_map<int64_t, const Process *>;

// The name of the group of pids without one: a backslash before "(", which
// the escaping of names never writes, so that no process's name reads as it.
constexpr std::string_view unnamed_name = "\\(unnamed)";

// Compares the guesses with the whole group, not just the pids the page lists. For 5 pids, 0
// guessed gives "fanotify", 5 gives "owner guess", and 2 gives "fanotify; 2 owner guesses".
std::string known_by(const ProcessGroup &g) {
    if (g.guessed == 0) return "fanotify";
    if (g.guessed == g.pids.size()) return "owner guess";
    return "fanotify; " + number(g.guessed) + " owner guesses";
}

// The parent's number and its name are settled separately: the number is shown whenever it isn't
// 0, the name only if the process was not guessed and its parent is among the known processes.
void append_parent(std::string &out, const Process &p, const ByPid &by_pid) {
    if (p.ppid == 0) {
        out += "&mdash;";
        return;
    }
    out += number(static_cast<uint64_t>(p.ppid));
    const auto it = by_pid.find(p.ppid);
    // A null entry is treated like a missing one, and the test has to stand before the name is
    // read through the pointer below. On return the cell holds the number alone, which is still a
    // complete cell.
    if (p.guess || it == by_pid.end() || it->second == nullptr) return;
    out += " <span class=\"name parent\">";
    if (it->second->name.empty())
        append_html(out, unnamed_name);
    else
        append_log_text(out, it->second->name);
    out += "</span>";
}

// Each argument escaped on its own in a box of its own (the page's style),
// so that an argument that holds a blank does not pass for two.
void append_cmdline(std::string &out, const Process &p) {
    // A dash stands for a command line not known. If it is empty but was cut, the code goes on, so
    // that the "(cut)" mark appears instead of a dash that would hide the cut.
    if (p.cmdline.empty() && !p.cmdline_cut) {
        out += "&mdash;";
        return;
    }
    out += "<code class=\"cmdline\">";
    for (size_t i = 0; i < p.cmdline.size(); ++i) {
        // The blank between two arguments is put outside the boxes, so a blank inside a box
        // belongs to the argument itself. An empty argument still gets its box.
        out += i == 0 ? "<span class=\"arg\">" : " <span class=\"arg\">";
        append_log_text(out, p.cmdline[i]);
        out += "</span>";
    }
    out += "</code>";
    if (p.cmdline_cut) out += " <span class=\"cut\">(cut)</span>";
}

// by_pid is passed through for the parent's name, which may belong to a process of another group.
void append_pids(std::string &out, const ProcessGroup &g, const ByPid &by_pid) {
    out +=
        "<table class=\"pids\"><thead><tr><th class=\"n\">pid</th><th>parent</th><th>known by</th>"
        "<th>cgroup</th><th>command line</th><th class=\"n\">events</th></tr></thead><tbody>";
    // Bounds the rows, not the group: with 130 pids the table has 100 rows and the note below it
    // speaks of the other 30, while the group's totals cover them too.
    const size_t n = std::min(group_pids, g.pids.size());
    for (size_t i = 0; i < n; ++i) {
        const Process &p = *g.pids[i];
        // The data-guess attribute carries per process what the "known by" cell says in words. In
        // a mixed group this is where one can see which pids the guesses are.
        out += std::string("<tr data-guess=\"") + (p.guess ? "1" : "0") + "\"><td class=\"n pid\">" +
               number(static_cast<uint64_t>(p.pid)) + "</td><td class=\"ppid\">";
        append_parent(out, p, by_pid);
        out += std::string("</td><td class=\"known\">") + (p.guess ? "owner guess" : "fanotify") +
               "</td><td class=\"name cgroup\">" + (p.cgroup.empty() ? "&mdash;" : html_of(p.cgroup)) +
               "</td><td>";
        append_cmdline(out, p);
        out += "</td><td class=\"n\">" + number(p.counts.total) + "</td></tr>";
    }
    out += "</tbody></table>";
    if (g.pids.size() > n)
        out += "<p class=\"note\">" + number(g.pids.size() - n) + " more pids are counted in the group, " +
               "not listed: past the page's bound of " + number(group_pids) + ".</p>";
}

// Writes the files from from up to but not including to, each with its path and count. Being
// half-open, the range lets the open list and the folded one meet at the same index.
void append_file_items(std::string &out, const ProcessGroup &g, size_t from, size_t to) {
    out += "<ul class=\"files\">";
    for (size_t i = from; i < to; ++i) {
        out += "<li><span class=\"path\">";
        append_log_text(out, g.files[i].first);
        out += "</span> (" + number(g.files[i].second) + ")</li>";
    }
    out += "</ul>";
}

void append_group_files(std::string &out, const ProcessGroup &g) {
    // Two cuts on one list: with 250 files, 10 are open, 90 are folded, and the note below counts
    // the remaining 150. With 7 files both values are 7, and neither the fold nor the note is
    // written.
    const size_t open = std::min(group_files_open, g.files.size());
    const size_t listed = std::min(group_files, g.files.size());
    out += "<div class=\"group-files\">";
    append_file_items(out, g, 0, open);
    if (listed > open) {
        open_more(out, listed - open, "files");
        append_file_items(out, g, open, listed);
        close_more(out);
    }
    if (g.files.size() > listed)
        out += "<p class=\"note\">" + number(g.files.size() - listed) +
               " more files are counted, not listed: past the page's bound of " + number(group_files) +
               " a group.</p>";
    // Independent of the cuts above: these are events, not files, whose pairs of process and file
    // were never kept. They can't be added to the number of files, and the note may appear under a
    // short list too.
    if (g.files_past_cap != 0)
        out += "<p class=\"note\">" + number(g.files_past_cap) +
               " events on files past the bound of the report's pairs of a process and a file.</p>";
    out += "</div>";
}

// Writes eight cells in the order of the headings in append_group_table. The last one holds a
// details element with the pids table and the files inside it, so the group's contents unfold
// within its own row.
void append_group_row(std::string &out, const ProcessGroup &g, const ByPid &by_pid) {
    out += std::string("<tr class=\"group\" data-unnamed=\"") + (g.unnamed() ? "1" : "0") +
           "\"><td class=\"name";
    // Finishes the class attribute that the previous append left open in the middle of its value;
    // the two have to stay next to each other.
    out += g.unnamed() ? " unnamed\">" : "\">";
    if (g.unnamed())
        append_html(out, unnamed_name);
    else
        append_log_text(out, g.name);
    out += "</td><td class=\"path exe\">" + (g.exe.empty() ? std::string("&mdash;") : html_of(g.exe)) +
           "</td><td class=\"n pids\">" + number(g.pids.size()) + "</td><td>" + known_by(g) +
           "</td><td class=\"n total\">" + number(g.counts.total) + "</td>";
    append_type_list(out, g.counts);
    // The plus sign marks the number as a lower bound: "37+" means 37 files are known and further
    // events fell on files that were not kept. The summary in the next cell repeats the number
    // without the sign.
    out += "<td class=\"n files\">" + number(g.files.size()) + (g.files_past_cap != 0 ? "+" : "") +
           "</td><td class=\"drill\"><details class=\"group\"><summary>" + number(g.pids.size()) +
           (g.pids.size() == 1 ? " pid, " : " pids, ") + number(g.files.size()) +
           (g.files.size() == 1 ? " file" : " files") + "</summary>";
    append_pids(out, g, by_pid);
    append_group_files(out, g);
    out += "</details></td></tr>";
}

// Used for both the open and the folded groups, with the same by_pid, so a parent is named the
// same way on either side of the fold.
void append_group_table(std::string &out, const char *id, const std::vector<ProcessGroup> &groups,
                        size_t from, size_t to, const ByPid &by_pid) {
    out += std::string("<table id=\"") + id +
           "\" class=\"processes\"><thead><tr><th>process</th><th>executable</th><th class=\"n\">pids</th>"
           "<th>known by</th><th class=\"n\">total</th><th>by type</th><th class=\"n\">files</th>"
           "<th>pids and files</th></tr></thead><tbody>";
    for (size_t i = from; i < to; ++i) append_group_row(out, groups[i], by_pid);
    out += "</tbody></table>";
}

// shown is the number of rows open at first, not the number listed, and groups is the count before
// the page's bound. The two sentences about events outside the table are added only when their
// count isn't 0.
void append_processes_note(std::string &out, const Aggregate &a, size_t shown, size_t groups) {
    out += "<p class=\"note\">The ";
    out += number(shown);
    out += " busiest of ";
    out += number(groups);
    out += " commands (";
    out += number(a.processes().size());
    out +=
        " processes), each grouped by its name and executable; open a row for its pids and files. The "
        "fanotify backend names the process that acted; the inotify backend's is an owner guess: the "
        "first process running under the owner of the file's directory.";
    if (a.events_without_process() != 0)
        append_count_note(out, a.events_without_process(), " events name no process.");
    if (a.processes_past_cap() != 0)
        append_count_note(out, a.processes_past_cap(), " events of processes past the bound are not listed.");
    out += "</p>";
}

}  // namespace

// Cuts the groups by position, so it relies on group_processes to put the busiest first, as the
// note on the page says. The groups point to processes held by the aggregate, which therefore must
// not change while the section is written.
void append_processes(std::string &out, const Aggregate &a, size_t top) {
    const std::vector<ProcessGroup> groups = group_processes(a.processes());
    // Built from the aggregate's processes and not from the listed groups, so that a parent can be
    // named even if its own group is past the page's bound.
    const ByPid by_pid = known_by_pid(a.processes());
    const size_t listed = std::min(most_groups, groups.size());
    // A top of 0 opens everything listed, still within the bound of 200. With 320 groups and a top
    // of 50, 50 are open, 150 are folded and the sentence at the end counts 120.
    const size_t open = top == 0 ? listed : std::min(top, listed);
    out += "<section><h2>Processes</h2>";
    append_processes_note(out, a, open, groups.size());
    append_group_table(out, "processes", groups, 0, open, by_pid);
    if (listed > open) {
        open_more(out, listed - open, "commands", "processes-more");
        append_group_table(out, "processes-rest", groups, open, listed, by_pid);
        close_more(out);
    }
    if (groups.size() > listed)
        out += "<p class=\"note\">" + number(groups.size() - listed) +
               " more commands are counted, not listed: past the page's bound of " + number(most_groups) +
               ".</p>";
    out += "</section>\n";
}

namespace {

// The page's bound on commands is applied before this point: r.commands is already cut and
// more_commands holds what was left out. With 8 named and 3 left out the cell ends in "and 3
// more".
void append_cgroup_table(std::string &out, const char *id, const std::vector<CgroupRow> &rows, size_t from,
                         size_t to) {
    out += std::string("<table id=\"") + id +
           "\" class=\"cgroups\"><thead><tr><th>cgroup</th><th class=\"n\">total</th><th>by type</th>"
           "<th class=\"n\">pids</th><th>commands</th></tr></thead><tbody>";
    for (size_t i = from; i < to; ++i) {
        const CgroupRow &r = rows[i];
        out += "<tr><td class=\"path\">" + html_of(r.path) + "</td><td class=\"n total\">" +
               number(r.counts->total) + "</td>";
        append_type_list(out, *r.counts);
        out += "<td class=\"n\">" + number(r.pids) + "</td><td>";
        for (size_t c = 0; c < r.commands.size(); ++c) {
            out += c == 0 ? "<span class=\"name\">" : ", <span class=\"name\">";
            // An empty command is shown under the same name as the group of pids without one, so
            // that it doesn't leave a blank between two commas.
            if (r.commands[c].empty())
                append_html(out, unnamed_name);
            else
                append_log_text(out, r.commands[c]);
            out += "</span>";
        }
        if (r.more_commands != 0) out += " and " + number(r.more_commands) + " more";
        out += "</td></tr>";
    }
    out += "</tbody></table>";
}

}  // namespace

void append_cgroups(std::string &out, const Aggregate &a) {
    // Leaves the whole section out, heading included, where the log has no cgroups; an empty table
    // would suggest that they had been recorded.
    if (!a.has_cgroups()) return;
    const std::vector<CgroupRow> rows = cgroup_rows(a, cgroup_commands);
    const size_t listed = std::min(most_cgroups, rows.size());
    // Fixed by the page, not by the top option, which this function isn't given. With 260 cgroups,
    // 20 are open, 180 are folded and the last sentence counts 60.
    const size_t open = std::min(cgroups_open, listed);
    out +=
        "<section><h2>Control groups</h2><p class=\"note\">Events by the cgroup of the process that acted "
        "(fanotify), the busiest first.";
    // These two numbers are counts of events, and neither is part of the table's rows, so the
    // totals in the table need not add up to the number of events in the header.
    if (a.events_without_cgroup() != 0)
        append_count_note(out, a.events_without_cgroup(), " events carry no cgroup (not known).");
    if (a.cgroups_past_cap() != 0)
        append_count_note(out, a.cgroups_past_cap(), " events of cgroups past the bound are not listed.");
    out += "</p>";
    append_cgroup_table(out, "cgroups", rows, 0, open);
    if (listed > open) {
        open_more(out, listed - open, "cgroups");
        append_cgroup_table(out, "cgroups-rest", rows, open, listed);
        close_more(out);
    }
    if (rows.size() > listed)
        out += "<p class=\"note\">" + number(rows.size() - listed) +
               " more cgroups are counted, not listed: past the page's bound of " + number(most_cgroups) +
               ".</p>";
    out += "</section>\n";
}

}  // namespace report::page
