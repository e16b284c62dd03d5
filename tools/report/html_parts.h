// Pieces of the page that its sections share, and the page's own bounds:
// what a page for any log holds at most, so that it stays one a browser
// opens and scrolls however big the log. Rows past the first ones of a table
// are behind "and N more" (a <details> element: no script), and past the
// bounds they are counted, not listed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "stats.h"

namespace report::page {

constexpr size_t most_rows = 500;        // rows of the tables of files and of directories, in all
constexpr size_t most_groups = 200;      // process groups listed
constexpr size_t group_pids = 100;       // pids listed in a group
constexpr size_t group_files_open = 10;  // files of a group shown once it is opened
constexpr size_t group_files = 100;      // files of a group listed, in all
constexpr size_t changes_open = 20;      // renames and deletions shown before "and N more"
constexpr size_t lifecycle_open = 20;    // lifecycle records shown before "and N more"
constexpr size_t cgroups_open = 20;      // cgroups shown before "and N more"
constexpr size_t most_cgroups = 200;     // cgroups listed
constexpr size_t cgroup_commands = 8;    // commands named in a cgroup's row
constexpr size_t dir_timelines = 8;      // the busiest directories drawn over time

inline std::string number(uint64_t n) { return std::to_string(n); }
// A text from the log, escaped (see append_log_text).
std::string html_of(std::string_view s);
// A cell "create_file 3, delete 1": the types counts holds, with their counts.
void append_type_list(std::string &out, const stats::Counts &counts);
// Opens "and N more NOUN" (closed until clicked); close_more() ends it.
void open_more(std::string &out, uint64_t n, std::string_view noun, std::string_view id = {});
inline void close_more(std::string &out) { out += "</details>"; }

}  // namespace report::page

namespace report {
class Aggregate;
namespace page {
// The processes grouped by command, each opening onto its pids and files.
void append_processes(std::string &out, const Aggregate &a, size_t top);
// Events by cgroup: only where the log's records carry one.
void append_cgroups(std::string &out, const Aggregate &a);
}  // namespace page
}  // namespace report
