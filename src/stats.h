// Counting events instead of reporting them: a table of counts per path (or
// per directory), one column per event type, with a bound on the number of
// distinct names it keeps, and its text and JSON forms. Pure logic: nothing
// here reads the clock, the file system or a global.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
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

struct Counts {
    std::array<uint64_t, column_count> by_type{};
    uint64_t total = 0;

    void add(size_t column, uint64_t n = 1) {
        by_type[column] += n;
        total += n;
    }
};

// One row of a sorted table; both point into the table.
struct Row {
    std::string_view name;
    const Counts *counts;
};

// The default bound on distinct names: a million rows of a few hundred bytes
// each, a few hundred megabytes at most.
constexpr size_t default_cap = 1000000;

// Counts per name. Once cap names are kept, events of a name not kept yet
// are counted in the row "other" instead, so memory stays bounded whatever
// the tree holds.
class Table {
public:
    explicit Table(size_t cap = default_cap) : cap_(cap) {}

    void add(std::string_view name, size_t column, uint64_t n = 1);

    // The n rows with the highest totals (all rows when n is 0), the highest
    // first; equal totals in byte order of their names.
    std::vector<Row> top(size_t n) const;
    // What was counted past the cap.
    const Counts &other() const { return other_; }
    // Everything counted, the other row included.
    const Counts &all() const { return all_; }
    // The distinct names kept.
    size_t names() const { return rows_.size(); }
    size_t cap() const { return cap_; }

private:
    size_t cap_;
    std::unordered_map<std::string, Counts, StringHash, std::equal_to<>> rows_;
    Counts other_;
    Counts all_;
};

// What a row is keyed by: the event's path, or the directory that holds it.
enum class By { path, directory };

// The summary of a run: its table and the losses the backend noted.
struct Summary {
    explicit Summary(By b = By::path, size_t cap = default_cap) : by(b), table(cap) {}

    By by;
    Table table;
    uint64_t losses = 0;  // queue overflows
};

// Counts one event of type at path: under path itself, or under its
// directory (path::parent) when counting by directory.
void count_event(Summary &s, int type, std::string_view path);

// The table as text: a heading, one tab-separated row per name (its
// total, one count per column, the name escaped as in the text report),
// the other row, and notes beginning with "# ". top: rows shown, 0 for all.
std::string text_table(const Summary &s, size_t top);
// The same as one JSON object on one line, with its newline.
std::string json_object(const Summary &s, size_t top);

}  // namespace stats
