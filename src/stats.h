// Counting events instead of reporting them: a table of counts per path (or
// per directory), one column per event type, with bounds on the number of
// distinct names it keeps and on the bytes they take, and its text and JSON
// forms. Pure logic: nothing
// here reads the clock, the file system or a global.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/string_hash.h"

namespace stats {

// The columns, in the order of the table: the event types a backend reports.
constexpr size_t column_count = 10;
// The column of the type code type; codes without a column of their own
// count as unknown.
size_t column_of(int type);
// The column of a type's printed name ("FSE_DELETE"); empty for a name that
// is not an event type's (the lifecycle records, anything else).
std::optional<size_t> column_of_name(std::string_view type_name);
// The column's heading: the type's name without "FSE_", in lower case.
const char *column_name(size_t column);
// The type's printed name, "FSE_DELETE".
const char *column_type_name(size_t column);

// The kernel's kinds that one column holds together and --kind counts apart:
// FSE_STAT_CHANGED's reads ("access") and changes of attributes ("attrib").
// They are counted besides the columns, not instead: an event that was both
// counts in both.
constexpr size_t detail_count = 2;
// The detail's heading: "access", "attrib".
const char *detail_name(size_t detail);

struct Counts {
    std::array<uint64_t, column_count> by_type{};
    std::array<uint64_t, detail_count> by_detail{};
    uint64_t total = 0;

    void add(size_t column, uint64_t n = 1) {
        by_type[column] += n;
        total += n;
    }
    // Counts n events of the kernel's kind (FSK_ bits) in the details.
    void add_details(uint32_t kind, uint64_t n = 1);
};

// One row of a sorted table; both point into the table.
struct Row {
    std::string_view name;
    const Counts *counts;
};

// The default bound on distinct names.
constexpr size_t default_cap = 1000000;
// The default bound on the bytes a table keeps: each name's bytes and the
// cost of its row (row_cost), 256 MiB.
constexpr size_t default_max_bytes = size_t{256} << 20;
// What one kept row costs besides its name's bytes, as charged against the
// bound: the hash map's node (the name's string, the counts, the link and
// the cached hash) with the allocator's header, its bucket, the header and
// rounding of the name's own allocation, and the row's entry in the sorted
// list made when the table is written.
constexpr size_t row_cost = 224;

// The bound that stopped a table from keeping new names.
enum class Bound { none, names, bytes };

// Counts per name. The names are kept in the order they come until cap
// names are kept or the next one would take the bytes kept past max_bytes;
// from then on the table is full, and every event of a name not kept is
// counted in the row "other" instead, so memory stays bounded whatever the
// tree holds (or however long its names are).
class Table {
public:
    explicit Table(size_t cap = default_cap, size_t max_bytes = default_max_bytes)
        : cap_(cap), max_bytes_(max_bytes) {}

    // kind: the kernel's (FSK_ bits), for the details; 0 for none.
    void add(std::string_view name, size_t column, uint64_t n = 1, uint32_t kind = 0);

    // The n rows with the highest totals (all rows when n is 0), the highest
    // first; equal totals in byte order of their names.
    std::vector<Row> top(size_t n) const;
    // What was counted past the bound.
    const Counts &other() const { return other_; }
    // Everything counted, the other row included.
    const Counts &all() const { return all_; }
    // The distinct names kept.
    size_t names() const { return rows_.size(); }
    size_t cap() const { return cap_; }
    // The bytes charged for the names kept, and their bound.
    size_t bytes() const { return bytes_; }
    size_t max_bytes() const { return max_bytes_; }
    // Which bound made the table full; none while it takes new names.
    Bound full() const { return full_; }

private:
    size_t cap_;
    size_t max_bytes_;
    size_t bytes_ = 0;
    Bound full_ = Bound::none;
    std::unordered_map<std::string, Counts, StringHash, std::equal_to<>> rows_;
    Counts other_;
    Counts all_;
};

// The other row's name in the text table: a backslash followed by "(",
// which the escaping of names (append_escaped) never writes, so that no
// name, whatever its bytes, makes a row that looks like it.
constexpr std::string_view other_row_name = "\\(other)";

// What a row is keyed by: the event's path, or the directory that holds it.
enum class By { path, directory };

// The row of the events whose command or cgroup is not known, in the text
// tables: as other_row_name, no name escaped looks like it.
constexpr std::string_view unknown_row_name = "\\(unknown)";

// The pids listed for one command; past them, only how many more there were.
constexpr size_t pids_listed = 8;

// The events of the processes a backend names for sure (fanotify), by
// command and by cgroup, each table bounded as the run's; empty and not
// written when no event had them, so that the summary stays as it was.
struct ActorTables {
    ActorTables(size_t cap, size_t max_bytes) : commands(cap, max_bytes), cgroups(cap, max_bytes) {}

    struct Pids {
        std::vector<int32_t> listed;  // the first pids_listed, in the order they came
        uint64_t more = 0;            // distinct pids past them
    };
    bool seen = false;
    Table commands;  // by process name; unknown_row_name for an unnamed one
    Table cgroups;   // by cgroup path; unknown_row_name where it is not known
    // The pids of each command kept in commands, as many commands as it
    // keeps at most.
    std::unordered_map<std::string, Pids, StringHash, std::equal_to<>> pids;
};

// The summary of a run: its table and the losses the backend noted.
struct Summary {
    explicit Summary(By b = By::path, size_t cap = default_cap, size_t max_bytes = default_max_bytes)
        : by(b), table(cap, max_bytes), actors(cap, max_bytes) {}

    By by;
    Table table;
    ActorTables actors;
    uint64_t losses = 0;   // queue overflows
    bool details = false;  // --kind: the details are written, after the columns
};

// Counts one event of type at path: under path itself, or under its
// directory (path::parent) when counting by directory. kind: the kernel's
// (FSK_ bits), 0 for none.
void count_event(Summary &s, int type, std::string_view path, uint32_t kind = 0);

// How the text table is laid out: a tab between cells, or, for a terminal,
// each column padded to the widest of its cells (aligned).
enum class Layout { tabs, aligned };

// Counts one event of type of the process pid named command (null: not
// known) in cgroup (null: not known), for a backend that names it for sure.
void count_actor(Summary &s, int type, int32_t pid, const char *command, const char *cgroup);

// Where a table is written: it is handed the text piece by piece, each of a
// few tens of kilobytes (or one row), so that writing the table holds no
// more than a piece besides the table.
using Sink = std::function<void(std::string_view)>;

// The table as text: a heading, one tab-separated row per name (its
// total, one count per column, the name escaped as in the text report),
// the other row, and notes beginning with "# ". top: rows shown, 0 for all.
std::string text_table(const Summary &s, size_t top);
// The same as one JSON object on one line, with its newline.
std::string json_object(const Summary &s, size_t top);
// The members of that object, without its braces and newline: for a record
// that carries them among its own.
std::string json_members(const Summary &s, size_t top);
// The text table and the JSON members, handed to put piece by piece.
void write_text_table(const Summary &s, size_t top, const Sink &put, Layout layout = Layout::tabs);
void write_json_members(const Summary &s, size_t top, const Sink &put);

}  // namespace stats
