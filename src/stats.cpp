/*
 * Tallies events into bounded tables of counts per name and writes them out as text or as JSON
 * members. count_event feeds the run's main table and count_actor the two actor tables, both
 * through Table::add, which also decides when a table is full. The writers take sorted rows from
 * Table::top, append them to one string and hand it to the sink whenever it grows past a piece,
 * with a last call for the rest. Headings, counts and widths are matched by position alone, so
 * everything that walks the columns must keep the order of the columns array, followed by the
 * details.
 */
#include "stats.h"

#include <algorithm>
#include <charconv>

#include "common/path.h"
#include "escape.h"
#include "trawlet.h"

namespace stats {

namespace {

// Ties a type code to its two printed forms: name heads the table and is the JSON key, type_name
// is what column_of_name matches.
struct Column {
    int type;
    const char *name;
    const char *type_name;
};

// The index here is the index into Counts::by_type. A new type needs column_count raised with it:
// an entry left out would be zero-filled, and its null name would break widths_of and the writers.
constexpr Column columns[column_count] = {
    {FSE_CREATE_FILE, "create_file", "FSE_CREATE_FILE"},
    {FSE_CREATE_DIR, "create_dir", "FSE_CREATE_DIR"},
    {FSE_DELETE, "delete", "FSE_DELETE"},
    {FSE_RENAME, "rename", "FSE_RENAME"},
    {FSE_CONTENT_MODIFIED, "content_modified", "FSE_CONTENT_MODIFIED"},
    {FSE_STAT_CHANGED, "stat_changed", "FSE_STAT_CHANGED"},
    {FSE_OPEN, "open", "FSE_OPEN"},
    {FSE_CLOSE, "close", "FSE_CLOSE"},
    {FSE_CLOSE_WRITABLE, "close_writable", "FSE_CLOSE_WRITABLE"},
    {FSE_UNKNOWN, "unknown", "FSE_UNKNOWN"},
};
// Relies on FSE_UNKNOWN staying last in the array, so new types go in before it.
constexpr size_t unknown_column = column_count - 1;

// Each kind is a mask tested with a bitwise and, so one event can match both entries.
constexpr struct {
    uint32_t kind;
    const char *name;
} details[detail_count] = {{FSK_ACCESS, "access"}, {FSK_ATTRIB, "attrib"}};

// The widths of the cells of the aligned table, one per number column (the
// total, the columns, the details shown): the widest of the heading and the
// count of everything, which no row's count exceeds. Empty for tabs.
struct Widths {
    std::vector<size_t> cells;
};

// Starts at one so that 0 counts as one digit; 1234 is divided three times and gives 4.
size_t digits(uint64_t n) {
    size_t d = 1;
    while (n >= 10) {
        n /= 10;
        ++d;
    }
    return d;
}

// Builds the widths in the order the rows are written: total, columns, then details if shown. The
// grand total includes the other row, so that row fits as well. With 1234 create_file events the
// digits need 4, but the heading has 11 letters, so the cell is 11 wide.
Widths widths_of(const Summary &s, Layout layout) {
    Widths w;
    if (layout == Layout::tabs) return w;
    const Counts &all = s.table.all();
    w.cells.push_back(std::max(digits(all.total), std::string_view("total").size()));
    for (size_t i = 0; i < column_count; ++i)
        w.cells.push_back(std::max(digits(all.by_type[i]), std::string_view(columns[i].name).size()));
    if (s.details)
        for (size_t i = 0; i < detail_count; ++i)
            w.cells.push_back(std::max(digits(all.by_detail[i]), std::string_view(details[i].name).size()));
    return w;
}

// One cell and what ends it: a tab, or spaces up to the cell's width (right
// aligned) and one between cells.
void append_cell(std::string &out, std::string_view text, const Widths &w, size_t cell) {
    // Empty widths stand for the tab layout; an aligned table always has at least the total's
    // width. In that case cell must be below the number of widths, as nothing checks the index.
    if (w.cells.empty()) {
        out += text;
        out += '\t';
        return;
    }
    if (text.size() < w.cells[cell]) out.append(w.cells[cell] - text.size(), ' ');
    out += text;
    out += ' ';
}

template <typename T>
void append_number(std::string &out, T v) {
    // Large enough for any 64-bit value, whose longest decimal form is 20 characters, so the error
    // code of to_chars needs no check.
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void append_count_cell(std::string &out, uint64_t n, const Widths &w, size_t cell) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, n);
    append_cell(out, std::string_view(buf, static_cast<size_t>(r.ptr - buf)), w, cell);
}

// Writes the counts first and the name last, so a name of any length never shifts a column. escape
// is false only for the other row, whose marker holds a backslash that must come out as it is.
void append_text_row(std::string &out, const Summary &s, const Counts &c, std::string_view name, bool escape,
                     const Widths &w) {
    // Counts up in step with the order in which widths_of pushed its widths; a cell added here
    // needs one there and in the heading.
    size_t cell = 0;
    append_count_cell(out, c.total, w, cell++);
    for (const uint64_t n : c.by_type) append_count_cell(out, n, w, cell++);
    if (s.details)
        for (const uint64_t n : c.by_detail) append_count_cell(out, n, w, cell++);
    if (escape)
        append_escaped(out, name);
    else
        out += name;
    out += '\n';
}

// "total":N and one member per column (and per detail, when shown),
// without braces.
void append_json_counts(std::string &out, const Counts &c, bool with_details) {
    out += "\"total\":";
    append_number(out, c.total);
    for (size_t i = 0; i < column_count; ++i) {
        out += ",\"";
        out += columns[i].name;
        out += "\":";
        append_number(out, c.by_type[i]);
    }
    // The actor tables pass false, because count_actor never records details.
    if (!with_details) return;
    for (size_t i = 0; i < detail_count; ++i) {
        out += ",\"";
        out += details[i].name;
        out += "\":";
        append_number(out, c.by_detail[i]);
    }
}

// "path":NAME, with "path_raw" beside it when the JSON string cannot give
// back the bytes of the name.
void append_json_name(std::string &out, std::string_view name) {
    out += "\"path\":";
    if (!json::append_string(out, name)) {
        out += ",\"path_raw\":";
        json::append_bytes(out, name);
    }
}

// Hands a piece over once it holds piece_bytes: a table of any size is
// written holding one piece (and one row) at a time.
void hand_over_full_piece(std::string &out, const Sink &put) {
    constexpr size_t piece_bytes = 64 * 1024;
    // Checked after a whole row was appended, so a piece can exceed the limit by up to a row and
    // never ends inside one. Clearing lets the caller go on with the same string; what stays below
    // the limit goes out with the writer's last put.
    if (out.size() < piece_bytes) return;
    put(out);
    out.clear();
}

const char *kind_word(By by) { return by == By::path ? "paths" : "directories"; }

// The note of what was counted as other, and which bound was reached.
void append_past_cap(std::string &out, const Summary &s) {
    // With the default bounds this gives "# past the cap of 1000000 paths: ..." or "# past the cap
    // of 268435456 bytes kept for paths: ...". It is called only when the other row has counts,
    // which implies that one of the two bounds was reached.
    out += "# past the cap of ";
    if (s.table.full() == Bound::bytes) {
        append_number(out, s.table.max_bytes());
        out += " bytes kept for ";
    } else {
        append_number(out, s.table.cap());
        out += ' ';
    }
    out += kind_word(s.by);
    out += ": ";
    append_number(out, s.table.other().total);
    out += " events of further ones counted as ";
    out += other_row_name;
    out += '\n';
}

}  // namespace

// Never fails: the result is a valid index for Counts::add whatever the code.
size_t column_of(int type) {
    for (size_t i = 0; i < column_count; ++i)
        if (columns[i].type == type) return i;
    return unknown_column;
}

// Compares the full printed name, case included. Unlike column_of it does not fall back to
// unknown, so a caller can tell a foreign name from FSE_UNKNOWN.
std::optional<size_t> column_of_name(std::string_view type_name) {
    for (size_t i = 0; i < column_count; ++i)
        if (type_name == columns[i].type_name) return i;
    return std::nullopt;
}

const char *column_name(size_t column) { return columns[column].name; }
const char *detail_name(size_t detail) { return details[detail].name; }

// Leaves total alone, since the event was already counted in its column. One event with both bits
// adds to both details, so their sum can exceed the number of events.
void Counts::add_details(uint32_t kind, uint64_t n) {
    for (size_t i = 0; i < detail_count; ++i)
        if ((kind & details[i].kind) != 0) by_detail[i] += n;
}
const char *column_type_name(size_t column) { return columns[column].type_name; }

void Table::add(std::string_view name, size_t column, uint64_t n, uint32_t kind) {
    // Counted before the name is looked up, so the grand total holds kept and other events alike.
    all_.add(column, n);
    all_.add_details(kind, n);
    // A name already kept goes on counting in its own row after the table is full; only new names
    // are turned away.
    if (const auto it = rows_.find(name); it != rows_.end()) {
        it->second.add(column, n);
        it->second.add_details(kind, n);
        return;
    }
    // Once full, full for good: a short name that would still fit after a
    // long one did not is counted as other too, so that what is kept is
    // always the names first seen.
    const size_t cost = name.size() + row_cost;
    // The names bound is tested first, so it is the one reported when both are reached at once.
    if (full_ == Bound::none && rows_.size() >= cap_) full_ = Bound::names;
    // Subtracting from the bound instead of adding to bytes_ keeps the sum from wrapping, and the
    // first test keeps the subtraction from going below zero. With a bound of 1000 and names of 26
    // bytes, each costs 250: the fourth finds 750 charged and 750 allowed and is kept, the fifth
    // finds 1000 and fills the table.
    if (full_ == Bound::none && (cost > max_bytes_ || bytes_ > max_bytes_ - cost)) full_ = Bound::bytes;
    if (full_ != Bound::none) {
        other_.add(column, n);
        other_.add_details(kind, n);
        return;
    }
    bytes_ += cost;
    Counts &row = rows_[std::string(name)];
    row.add(column, n);
    row.add_details(kind, n);
}

// The rows point at names and counts inside the map, so the table must outlive them. The other row
// is not among them; the writers add it themselves.
std::vector<Row> Table::top(size_t n) const {
    std::vector<Row> rows;
    rows.reserve(rows_.size());
    for (const auto &[name, counts] : rows_) rows.push_back({name, &counts});
    // Names are unique within a table, so the tie-break by name leaves no two rows equal, and the
    // same counts always print in the same order.
    const auto before = [](const Row &a, const Row &b) {
        if (a.counts->total != b.counts->total) return a.counts->total > b.counts->total;
        return a.name < b.name;
    };
    if (n == 0 || n >= rows.size()) {
        std::sort(rows.begin(), rows.end(), before);
    } else {
        // Puts only the first n rows in order and leaves the rest unsorted, to be cut off by the
        // resize. This spares a full sort when a few rows are wanted out of many.
        std::partial_sort(rows.begin(), rows.begin() + static_cast<ptrdiff_t>(n), rows.end(), before);
        rows.resize(n);
    }
    return rows;
}

// When counting by directory, events of different files in one directory fall into the same row.
void count_event(Summary &s, int type, std::string_view p, uint32_t kind) {
    s.table.add(s.by == By::path ? p : path::parent(p), column_of(type), 1, kind);
}

// Feeds both actor tables with the same event, so their grand totals agree. The main table is not
// touched; count_event does that.
void count_actor(Summary &s, int type, int32_t pid, const char *command, const char *cgroup) {
    ActorTables &a = s.actors;
    // Makes the writers include the actor sections, which are left out entirely otherwise.
    a.seen = true;
    const size_t column = column_of(type);
    const std::string_view name = command != nullptr && command[0] != '\0' ? command : unknown_row_name;
    // Table::add does not say whether it kept the name, but names() grows exactly when it made a
    // new row. Comparing the count before and after tells this, so the read must come before the
    // add.
    const size_t kept = a.commands.names();
    a.commands.add(name, column);
    a.cgroups.add(cgroup != nullptr ? std::string_view(cgroup) : unknown_row_name, column);
    // Pids only for the commands the table keeps: as bounded as it is.
    if (pid == 0 || (a.commands.names() == kept && a.pids.find(name) == a.pids.end())) return;
    auto it = a.pids.find(name);
    if (it == a.pids.end()) it = a.pids.emplace(std::string(name), ActorTables::Pids{}).first;
    ActorTables::Pids &p = it->second;
    // At most pids_listed entries are searched, so a linear scan is enough. The list keeps the
    // order of first arrival.
    if (std::find(p.listed.begin(), p.listed.end(), pid) != p.listed.end()) return;
    if (p.listed.size() < pids_listed)
        p.listed.push_back(pid);
    else
        ++p.more;
}

namespace {

// The pids of a command row: "1,2,3", with "+N" for N more (each pid past
// the listed ones counted at each of its events' first sight, so at most).
void append_pids(std::string &out, const ActorTables &a, std::string_view name, bool json) {
    const auto it = a.pids.find(name);
    // Empty before the first item and a comma from then on, so the "+N" part is also separated
    // correctly: eight listed pids and 3 more end in ",+3". A command without pids gives an empty
    // text cell, or an empty array in JSON.
    const char *comma = "";
    if (json) out += "\"pids\":[";
    if (it != a.pids.end()) {
        for (const int32_t pid : it->second.listed) {
            out += comma;
            comma = ",";
            append_number(out, pid);
        }
    }
    if (json) {
        out += ']';
        if (it != a.pids.end() && it->second.more != 0) {
            out += ",\"pids_more\":";
            append_number(out, it->second.more);
        }
        return;
    }
    if (it != a.pids.end() && it->second.more != 0) {
        out += comma;
        out += '+';
        append_number(out, it->second.more);
    }
}

// One of the actor tables as text, headed "# by KIND".
void append_actor_text(std::string &out, const ActorTables &a, const Table &t, size_t top, bool commands,
                       const Sink &put) {
    // Uses tabs whatever layout the main table has, and puts the name after the counts; commands
    // get the pids as one more cell.
    out += commands ? "# by command\ntotal" : "# by cgroup\ntotal";
    for (const Column &c : columns) {
        out += '\t';
        out += c.name;
    }
    out += commands ? "\tcommand\tpids\n" : "\tcgroup\n";
    for (const Row &r : t.top(top)) {
        append_number(out, r.counts->total);
        for (const uint64_t n : r.counts->by_type) {
            out += '\t';
            append_number(out, n);
        }
        out += '\t';
        // The marker for an unknown name is written raw, as escaping would change its backslash.
        if (r.name == unknown_row_name)
            out += r.name;
        else
            append_escaped(out, r.name);
        if (commands) {
            out += '\t';
            append_pids(out, a, r.name, false);
        }
        out += '\n';
        hand_over_full_piece(out, put);
    }
    // Events past the bound appear only in this note, not as a row.
    if (t.other().total != 0) {
        out += "# past the cap: ";
        append_number(out, t.other().total);
        out += " events of further ones counted as ";
        out += other_row_name;
        out += " (not listed)\n";
    }
}

// One of the actor tables as a JSON member: an array of rows, each with
// its name (null where not known) and counts.
void append_actor_json(std::string &out, const ActorTables &a, const Table &t, size_t top, bool commands,
                       const Sink &put) {
    const char *key = commands ? "command" : "cgroup";
    out += commands ? ",\"commands\":[" : ",\"cgroups\":[";
    // The separator is kept in a variable because out may just have been handed over and cleared,
    // so its contents cannot tell whether a row came before.
    const char *comma = "";
    for (const Row &r : t.top(top)) {
        out += comma;
        comma = ",";
        out += "{\"";
        out += key;
        out += "\":";
        if (r.name == unknown_row_name) {
            out += "null";
        } else if (!json::append_string(out, r.name)) {
            out += ",\"";
            out += key;
            out += "_raw\":";
            json::append_bytes(out, r.name);
        }
        out += ',';
        if (commands) {
            append_pids(out, a, r.name, true);
            out += ',';
        }
        append_json_counts(out, *r.counts, false);
        out += '}';
        hand_over_full_piece(out, put);
    }
    out += ']';
}

}  // namespace

// Writes the heading, the rows, the other row, the notes and then the actor tables, through one
// string that is emptied as it fills. top limits the rows of each table separately.
void write_text_table(const Summary &s, size_t top, const Sink &put, Layout layout) {
    const Widths w = widths_of(s, layout);
    std::string out;
    size_t cell = 0;
    append_cell(out, "total", w, cell++);
    for (const Column &c : columns) append_cell(out, c.name, w, cell++);
    if (s.details)
        for (const auto &d : details) append_cell(out, d.name, w, cell++);
    out += s.by == By::path ? "path\n" : "directory\n";
    const std::vector<Row> rows = s.table.top(top);
    for (const Row &r : rows) {
        append_text_row(out, s, *r.counts, r.name, true, w);
        hand_over_full_piece(out, put);
    }
    const Counts &other = s.table.other();
    // Written after the sorted rows whatever its total, and counted neither in the names nor in
    // the rows shown below.
    if (other.total != 0) append_text_row(out, s, other, other_row_name, false, w);

    out += "# events: ";
    append_number(out, s.table.all().total);
    out += ", ";
    out += kind_word(s.by);
    out += ": ";
    append_number(out, s.table.names());
    out += ", shown: ";
    append_number(out, rows.size());
    out += '\n';
    if (other.total != 0) append_past_cap(out, s);
    if (s.losses != 0) {
        out += "# Warning: the event queue overflowed ";
        append_number(out, s.losses);
        out += s.losses == 1 ? " time" : " times";
        out += ": events were lost, these counts are only of what was reported\n";
    }
    if (s.actors.seen) {
        append_actor_text(out, s.actors, s.actors.commands, top, true, put);
        append_actor_text(out, s.actors, s.actors.cgroups, top, false, put);
    }
    // Needed even for a small table: anything under one piece has not reached the sink yet.
    put(out);
}

// Starts without a comma and ends without a brace, so the caller supplies what surrounds the
// members. The pieces are cut by size and are valid JSON only when joined in order.
void write_json_members(const Summary &s, size_t top, const Sink &put) {
    const std::vector<Row> rows = s.table.top(top);
    std::string out = "\"by\":\"";
    out += s.by == By::path ? "path" : "directory";
    out += "\",\"events\":";
    append_number(out, s.table.all().total);
    out += ",\"distinct\":";
    append_number(out, s.table.names());
    out += ",\"shown\":";
    append_number(out, rows.size());
    out += ",\"cap\":";
    append_number(out, s.table.cap());
    // These two members appear only once the table is full, and past_cap names the bound that
    // filled it.
    if (s.table.full() != Bound::none) {
        out += ",\"cap_bytes\":";
        append_number(out, s.table.max_bytes());
        out += s.table.full() == Bound::bytes ? ",\"past_cap\":\"bytes\"" : ",\"past_cap\":\"names\"";
    }
    out += ",\"rows\":[";
    for (size_t i = 0; i < rows.size(); ++i) {
        out += i == 0 ? "{" : ",{";
        append_json_name(out, rows[i].name);
        out += ',';
        append_json_counts(out, *rows[i].counts, s.details);
        out += '}';
        hand_over_full_piece(out, put);
    }
    out += "],\"other\":{";
    append_json_counts(out, s.table.other(), s.details);
    out += "},\"all\":{";
    append_json_counts(out, s.table.all(), s.details);
    out += "},\"losses\":";
    append_number(out, s.losses);
    if (s.actors.seen) {
        append_actor_json(out, s.actors, s.actors.commands, top, true, put);
        append_actor_json(out, s.actors, s.actors.cgroups, top, false, put);
    }
    put(out);
}

// Collects all pieces in one string, so unlike write_text_table it holds the whole output in
// memory. The layout is the default one, with tabs.
std::string text_table(const Summary &s, size_t top) {
    std::string out;
    write_text_table(s, top, [&out](std::string_view piece) { out += piece; });
    return out;
}

std::string json_members(const Summary &s, size_t top) {
    std::string out;
    write_json_members(s, top, [&out](std::string_view piece) { out += piece; });
    return out;
}

std::string json_object(const Summary &s, size_t top) { return '{' + json_members(s, top) + "}\n"; }

}  // namespace stats
