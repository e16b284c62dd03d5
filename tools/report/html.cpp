/*
 * Builds the report page as one string. render_page writes the document's frame and calls one
 * helper after another in page order, and the helpers append finished markup to the same output
 * while they read a const Aggregate that has already been filled. Text from the log goes through
 * append_log_text or html_of, whereas type names, ids and nouns of the program's own are appended
 * as they are. Long lists are cut by position: the first rows stand open, the next ones go into a
 * second table inside a details element, and a remainder is given as a number. Several helpers
 * leave an element open for their caller to close, so the order of the appends is what keeps the
 * markup well formed.
 */
#include "html.h"

#include <algorithm>
#include <vector>

#include "escape.h"
#include "html_parts.h"
#include "time_text.h"
#include "timeline_svg.h"

namespace report {

namespace {

// Pasted unescaped into the style element, so it must not contain a closing style tag, nor a
// closing parenthesis directly followed by a double quote, which would end the raw string. The
// selectors are tied to class names and ids written by the helpers: "losses some" and "losses
// unknown" colour the loss line, "n" aligns numbers to the right. Rename a class in both places,
// or the rule silently stops applying.
const char *const style = R"(
body{font-family:system-ui,-apple-system,"Segoe UI",Roboto,"DejaVu Sans",sans-serif;margin:1.5em auto;
max-width:1200px;padding:0 1em;color:#1d232a;background:#fff}
h1{font-size:1.5em;margin:.2em 0}h2{font-size:1.15em;margin:1.6em 0 .4em;border-bottom:1px solid #d0d7de}
.source{color:#57606a;margin:0 0 1em}.note{color:#57606a;font-size:.9em;margin:.3em 0}
dl#summary{display:grid;grid-template-columns:max-content auto;gap:.25em 1.2em;margin:0}
dl#summary dt{font-weight:600}dl#summary dd{margin:0}
.losses.some{color:#b42318;font-weight:600}.losses.unknown{color:#8a6d00}
table{border-collapse:collapse;font-size:.88em;margin:.3em 0}table.counts,table.processes{width:100%}
th,td{border:1px solid #d0d7de;padding:.2em .5em;text-align:left;vertical-align:top}
th{background:#f6f8fa}td.n,th.n{text-align:right;font-variant-numeric:tabular-nums}
td.path,td.name{font-family:ui-monospace,"DejaVu Sans Mono",monospace;word-break:break-all}td.path{min-width:16em}
tr.other td{font-style:italic;color:#57606a}
ul.files{margin:0;padding-left:1.1em}td.touched{min-width:24em}ul.legend{list-style:none;padding:0;display:flex;flex-wrap:wrap;gap:.3em 1em;
font-size:.85em}.swatch{display:inline-block;width:.9em;height:.9em;margin-right:.3em;vertical-align:-.1em}
.swatch.lost{background:#d92d20}.swatch.stop{background:#1d232a}.swatch.start{background:#12b76a}
svg{width:100%;height:auto;border:1px solid #d0d7de;background:#fcfcfd}
svg text{font-size:11px;fill:#57606a}svg text.x{text-anchor:middle}svg text.y{text-anchor:end}
svg .axis line{stroke:#8c959f}svg line.grid{stroke:#eaeef2}
svg .mark line{stroke-width:1.5}svg .mark.lost line{stroke:#d92d20}svg .mark.stop line{stroke:#1d232a;
stroke-dasharray:4 3}svg .mark.start line{stroke:#12b76a;stroke-dasharray:2 3}svg .mark text{font-size:10px}
details.more>summary,details.group>summary{cursor:pointer;color:#0550ae;margin:.3em 0}
details.group[open]{border-left:3px solid #d0d7de;padding-left:.5em}table.pids,table.pids td{font-size:.95em}
td.unnamed{font-style:italic;color:#57606a}code.cmdline .arg{background:#eaeef2;border-radius:2px;padding:0 .15em}td.drill{min-width:22em}.cut{color:#8a6d00}
div.dirtime .note{margin:.5em 0 .1em}svg.strip{display:block}
code{font-family:ui-monospace,"DejaVu Sans Mono",monospace;word-break:break-all}
)";

using page::html_of;
using page::number;

// Returns markup rather than plain text, so callers append it directly; escaping it again would
// show the entity's letters instead of a dash. The test is on the optional and not on its value,
// so a time of 0 is still formatted as a time.
std::string time_cell(const std::optional<int64_t> &us) { return us ? format_clock_us(*us) : "&mdash;"; }

// The columns that hold any event: the tables show only those.
std::vector<size_t> used_columns(const Aggregate &a) {
    // The result holds column indexes in ascending order. It is taken from the totals of the files
    // table, yet the directories table and the by-type table use it too, so the three show the
    // same types. With no events it is empty, and the count tables keep just their total and path
    // columns.
    std::vector<size_t> v;
    for (size_t i = 0; i < stats::column_count; ++i)
        if (a.files().all().by_type[i] != 0) v.push_back(i);
    return v;
}

// Takes the same cols in the same order as append_type_cells; nothing but position ties a heading
// to the cells below it. The full type name goes into data-type, and the shorter column name is
// shown: "create_file" is written as "create_", a break opportunity, then "file".
void append_type_headings(std::string &out, const std::vector<size_t> &cols) {
    for (const size_t c : cols) {
        out += "<th class=\"n\" data-type=\"";
        out += stats::column_type_name(c);
        out += "\">";
        // Narrow columns: a heading may break after its underscores.
        for (const char *p = stats::column_name(c); *p != '\0'; ++p)
            out += *p == '_' ? "_<wbr>" : std::string(1, *p);
        out += "</th>";
    }
}

// A count of zero still gets its cell. Skipping it would shift the following cells of the row one
// heading to the left.
void append_type_cells(std::string &out, const stats::Counts &counts, const std::vector<size_t> &cols) {
    for (const size_t c : cols) {
        out += "<td class=\"n\" data-type=\"";
        out += stats::column_type_name(c);
        out += "\">" + number(counts.by_type[c]) + "</td>";
    }
}

// Writes the names with their record counts, as in "a (3), b (1) and 2 records naming others". The
// text in none is appended without escaping, so it has to be a literal of the program and not
// something from the log.
void append_names(std::string &out, const NameList &list, const char *none) {
    // An empty list ends here, before more() is looked at, so the closing "and N records" can only
    // follow at least one name.
    if (list.names().empty()) {
        out += none;
        return;
    }
    bool first = true;
    for (const auto &[name, count] : list.names()) {
        out += first ? "" : ", ";
        first = false;
        out += "<span class=\"name\">";
        append_log_text(out, name);
        out += "</span> (" + number(count) + ")";
    }
    // more() is worded as a number of records, not of distinct names: two records with the same
    // unlisted name would count as two.
    if (list.more() != 0) out += " and " + number(list.more()) + " records naming others";
}

// Only first_us is tested; last_us is read on the understanding that it is set whenever first_us
// is. A log with a single timed record gives the same start and end and a duration of zero.
void append_span(std::string &out, const Aggregate &a) {
    if (!a.first_us()) {
        out += "no record carries a time";
        return;
    }
    out += "<span id=\"span-start\">" + format_seconds(*a.first_us()) + "</span> to <span id=\"span-end\">" +
           format_seconds(*a.last_us()) + "</span> UTC (" + format_duration(*a.last_us() - *a.first_us()) +
           ")";
}

// Writes its own dd element, since the class depends on the outcome; the caller has to write the
// matching dt just before.
void append_losses(std::string &out, const Aggregate &a) {
    // With no sequence numbers and no loss record there is nothing to judge by, so the page says
    // "not recorded" instead of printing zeros, which would read as a statement that nothing was
    // lost.
    if (a.sequenced() == 0 && a.lost_records() == 0) {
        out +=
            "<dd id=\"losses\" class=\"losses unknown\">not recorded: a plain -J log carries no loss records "
            "(the monitor said them on its standard error)</dd>";
        return;
    }
    // Only lost records and missing numbers turn the line red. Records out of sequence, and runs
    // whose numbers are not followed, are added as text without changing the class. With 0 lost
    // and 3 missing the line is red and reads "0 TRAWLET_LOST records, 3 sequence numbers
    // missing".
    const bool some = a.lost_records() != 0 || a.seq_missing() != 0;
    out += some ? "<dd id=\"losses\" class=\"losses some\">" : "<dd id=\"losses\" class=\"losses\">";
    out += number(a.lost_records()) + " TRAWLET_LOST records, " + number(a.seq_missing()) +
           " sequence numbers missing";
    if (a.seq_backwards() != 0) out += ", " + number(a.seq_backwards()) + " records out of sequence";
    if (a.runs_not_followed() != 0)
        out += "; the sequence numbers of " + number(a.runs_not_followed()) +
               " records are not followed: their runs are past the bound of the runs followed";
    out += "</dd>";
}

// Said only once the texts the report keeps reached their bound: what was
// counted but not listed for it.
void append_text_bound(std::string &out, const Aggregate &a) {
    // The limit is in bytes and refused() is in entries, so the two numbers in the sentence can't
    // be compared or subtracted. The output is a dt and dd pair, which is valid only while the
    // summary list is still open.
    const ByteBudget &b = a.text_budget();
    if (b.refused() == 0) return;
    out += "<dt>Bounds</dt><dd id=\"text-bound\" class=\"losses some\">past the bound of " +
           number(b.limit()) +
           " bytes kept for processes, their files, renames and deletions, lifecycle records, markers and "
           "names, " +
           number(b.refused()) + " entries were counted but not listed</dd>";
}

// The summary is one dl that stays open across several helpers: most of them fill a dd opened
// here, while append_losses and append_text_bound bring their own elements. A new entry has to be
// added before the dl is closed, and the by-type table after it.
void append_header(std::string &out, const Aggregate &a, const PageOptions &o) {
    out += "<header><h1>trawlet activity report</h1><p class=\"source\">Log: <code>";
    append_log_text(out, o.source);
    out += "</code></p><dl id=\"summary\"><dt>Host</dt><dd id=\"hosts\">";
    append_names(out, a.hosts(), "not in the log (a plain -J log names none)");
    out += "</dd><dt>Run</dt><dd id=\"runs\">";
    append_names(out, a.runs(), "not in the log (a plain -J log names none)");
    out += "</dd><dt>Time span</dt><dd id=\"span\">";
    append_span(out, a);
    out += "</dd><dt>Backend</dt><dd id=\"backends\">";
    append_names(out, a.backends(), "no event");
    out += "</dd><dt>Records</dt><dd id=\"records\"><span id=\"event-count\">" + number(a.events()) +
           "</span> events and <span id=\"lifecycle-count\">" + number(a.lifecycle_total()) +
           "</span> lifecycle records in " + number(a.lines()) + " lines</dd><dt>Losses</dt>";
    append_losses(out, a);
    // The link's target is the section that append_bad_lines writes. That function writes the
    // section for a count of zero as well, so the link has somewhere to go on every page.
    out += "<dt>Unparsable lines</dt><dd><a href=\"#unparsable\" id=\"bad-count\">" + number(a.bad_total()) +
           "</a></dd>";
    append_text_bound(out, a);
    out += "</dl>";
    out += "<table id=\"by-type\"><thead><tr><th>type</th><th class=\"n\">events</th></tr></thead><tbody>";
    // Event types come from the program's own table of names and are appended as they are. The
    // lifecycle types in the loop after this one are texts from the log, so they are escaped.
    for (size_t c : used_columns(a)) {
        out += "<tr data-type=\"";
        out += stats::column_type_name(c);
        out += "\"><td>";
        out += stats::column_type_name(c);
        out += "</td><td class=\"n\">" + number(a.files().all().by_type[c]) + "</td></tr>";
    }
    for (const auto &[type, n] : a.lifecycle_counts()) {
        out += "<tr class=\"lifecycle\"><td>";
        append_log_text(out, type);
        out += "</td><td class=\"n\">" + number(n) + "</td></tr>";
    }
    out += "</tbody></table></header>\n";
}

// Writes the rows from from up to but not including to, so that two calls with the same middle
// index split a list without a gap or a repeat. The caller keeps to within rows.size(), and a
// row's counts pointer is followed without a test.
void append_count_rows(std::string &out, const std::vector<stats::Row> &rows, size_t from, size_t to,
                       const std::vector<size_t> &cols) {
    for (size_t i = from; i < to; ++i) {
        const stats::Row &r = rows[i];
        out += "<tr><td class=\"n total\">" + number(r.counts->total) + "</td>";
        append_type_cells(out, *r.counts, cols);
        out += "<td class=\"path\">";
        append_log_text(out, r.name);
        out += "</td></tr>";
    }
}

// Leaves the table and its tbody open for the caller to fill and close. The order of headings,
// total then types then path, is the order in which append_count_rows and the "other" row write
// their cells.
void open_count_table(std::string &out, const std::string &id, const std::vector<size_t> &cols) {
    out += "<table id=\"" + id + "\" class=\"counts\"><thead><tr><th class=\"n\">total</th>";
    append_type_headings(out, cols);
    out += "<th>path</th></tr></thead><tbody>";
}

// The rows past the open ones, behind "and N more", up to the page's bound;
// those past it said in a sentence.
void append_more_rows(std::string &out, const char *id, const char *noun, const stats::Table &t,
                      const std::vector<stats::Row> &rows, size_t open, const std::vector<size_t> &cols) {
    // rows has already been cut to the page's bound. With 1200 names, 500 rows and 50 of them
    // open, this block holds 450 and the sentence below speaks of the remaining 700.
    if (rows.size() > open) {
        page::open_more(out, rows.size() - open, noun);
        // The suffix keeps the id distinct from the open table's, since ids have to be unique in a
        // page.
        open_count_table(out, std::string(id) + "-rest", cols);
        append_count_rows(out, rows, open, rows.size(), cols);
        out += "</tbody></table>";
        page::close_more(out);
    }
    // Kept outside the block above because it can apply without it: when the open table already
    // holds the 500 fetched rows, nothing is left to fold but names past the bound still need to
    // be mentioned.
    if (t.names() > rows.size())
        out += "<p class=\"note\">" + number(t.names() - rows.size()) + " more " + noun +
               " are counted in the header's totals, not listed: past the page's bound of " +
               number(page::most_rows) + " rows.</p>";
}

// Writes one section in a fixed order: the note with its numbers, the open rows, the row for
// events past the table's own bound, then the folded rows. Two different limits meet here: the
// table's bound on what it counted by name, and the page's bound on what it lists.
void append_table(std::string &out, const char *id, const char *title, const char *noun,
                  const stats::Table &t, const std::vector<size_t> &cols, size_t top) {
    const std::vector<stats::Row> rows = t.top(page::most_rows);
    // A top of 0 means no folding, not no rows, and it does not lift the page's bound. With 30
    // rows and a top of 50 all 30 are open; with 500 rows and a top of 1000 all 500 are.
    const size_t open = top == 0 ? rows.size() : std::min(top, rows.size());
    out += std::string("<section><h2>") + title + "</h2><p class=\"note\">The " + number(open) +
           " busiest of " + number(t.names()) + " " + noun + ".";
    if (t.other().total != 0) {
        // The bound that was reached: the names, or the bytes kept for them.
        out += " Past the bound of ";
        // The two wordings share the noun appended next, so both end in a blank: "N bytes kept for
        // files" or "N files".
        out += t.full() == stats::Bound::bytes ? number(t.max_bytes()) + " bytes kept for "
                                               : number(t.cap()) + " ";
        out += noun;
        out += ", " + number(t.other().total) + " events of further ones are counted as ";
        out += stats::other_row_name;
        out += '.';
    }
    out += "</p>";
    open_count_table(out, id, cols);
    append_count_rows(out, rows, 0, open, cols);
    // Placed in the open table, after its last row, so that the events without a name of their own
    // are visible without unfolding anything. Its total may be larger than that of the rows above
    // it, as it is not sorted in among them.
    if (t.other().total != 0) {
        out += "<tr class=\"other\"><td class=\"n total\">" + number(t.other().total) + "</td>";
        append_type_cells(out, t.other(), cols);
        // Named as the --stats table names it: a backslash before "(", which
        // the escaping of names never writes, so that no name reads as it.
        out += "<td class=\"path\">";
        append_html(out, stats::other_row_name);
        out += "</td></tr>";
    }
    out += "</tbody></table>";
    append_more_rows(out, id, noun, t, rows, open, cols);
    out += "</section>\n";
}

// rename is tested first because moved is looked at only for renames. A rename that is neither in
// nor out falls through to the plain word.
const char *change_kind(const Change &c) {
    if (!c.rename) return "delete";
    if (c.moved == Record::Moved::in) return "moved in";
    if (c.moved == Record::Moved::out) return "moved out";
    return "rename";
}

// A path of a change as the text report shows it: "?" where not known, and
// marked where the monitor could not place the event for sure.
std::string change_path(const Change &c, const std::string &path) {
    // An empty path stands for one not known. A deletion has no new path by nature, so
    // append_change_table leaves that cell blank rather than calling this, which would put a "?"
    // there.
    if (path.empty()) return "?";
    // The mark is added after the escaping, and the result is finished markup that must not be
    // escaped again.
    return html_of(path) + (c.place_unknown ? " (unknown)" : "");
}

// Declared ahead of its definition because append_changes, which comes first, calls it.
void append_change_table(std::string &out, const char *id, const std::vector<Change> &changes, size_t from,
                         size_t to);

// Works with two sizes: changes_total() counts what the log held, changes().size() what was kept.
// With 5000 in the log and 1000 kept, the note says that the first 1000 are listed, 20 stand open
// and "and 980 more" holds the others.
void append_changes(std::string &out, const Aggregate &a) {
    out += "<section><h2>Renames and deletions</h2><p class=\"note\">" + number(a.changes_total()) +
           " in the order of the log";
    if (a.changes().size() < a.changes_total())
        out += "; the first " + number(a.changes().size()) + " are listed";
    out += ".</p>";
    const size_t open = std::min(page::changes_open, a.changes().size());
    // Written without a test for an empty list: a log with no renames or deletions gives a table
    // with headings and no rows.
    append_change_table(out, "changes", a.changes(), 0, open);
    if (a.changes().size() > open) {
        page::open_more(out, a.changes().size() - open, "renames and deletions", "changes-more");
        append_change_table(out, "changes-rest", a.changes(), open, a.changes().size());
        page::close_more(out);
    }
    out += "</section>\n";
}

// Writes the half-open range from from to to, so the open and the folded table share one row
// format. The data-type attribute knows just the two event types, while the visible type cell also
// tells moves in and out apart.
void append_change_table(std::string &out, const char *id, const std::vector<Change> &changes, size_t from,
                         size_t to) {
    out += std::string("<table id=\"") + id +
           "\" class=\"changes\"><thead><tr><th class=\"n\">line</th><th>time (UTC)</th><th>type</th>"
           "<th>path</th><th>new path</th><th class=\"n\">pid</th><th>process</th></tr></thead><tbody>";
    for (size_t i = from; i < to; ++i) {
        const Change &c = changes[i];
        out += "<tr data-type=\"";
        out += c.rename ? "FSE_RENAME" : "FSE_DELETE";
        // A pid of 0 means none is known and leaves the cell blank. The cells are joined in one
        // expression, so their order has to be kept in step with the headings above by hand.
        out += "\"><td class=\"n\">" + number(c.line) + "</td><td>" + time_cell(c.time_us) + "</td><td>" +
               change_kind(c) + "</td><td class=\"path\">" + change_path(c, c.from) +
               "</td><td class=\"path\">" + (c.rename ? change_path(c, c.to) : "") + "</td><td class=\"n\">" +
               (c.pid != 0 ? std::to_string(c.pid) : "") + "</td><td class=\"name\">" + html_of(c.proc) +
               "</td></tr>";
    }
    out += "</tbody></table>";
}

// Same half-open range as the table of changes. Type, run and detail are texts from the log, hence
// html_of for the three; time_cell returns markup and is appended directly.
void append_lifecycle_table(std::string &out, const char *id, const std::vector<Lifecycle> &rows, size_t from,
                            size_t to) {
    out += std::string("<table id=\"") + id +
           "\" class=\"lifecycle\"><thead><tr><th class=\"n\">line</th><th>time (UTC)</th><th>type</th>"
           "<th>run</th><th>detail</th></tr></thead><tbody>";
    for (size_t i = from; i < to; ++i) {
        const Lifecycle &l = rows[i];
        out += "<tr><td class=\"n\">" + number(l.line) + "</td><td>" + time_cell(l.time_us) + "</td><td>" +
               html_of(l.type) + "</td><td class=\"name\">" + html_of(l.run) + "</td><td><code>" +
               html_of(l.detail) + "</code></td></tr>";
    }
    out += "</tbody></table>";
}

void append_lifecycle(std::string &out, const Aggregate &a) {
    out += "<section><h2>Lifecycle records</h2><p class=\"note\">" + number(a.lifecycle_total()) +
           " records of the monitor's own (starts, readiness, losses, unwatched directories, stops)";
    if (a.lifecycle().size() < a.lifecycle_total())
        out += "; the first " + number(a.lifecycle().size()) + " are listed";
    out += ".</p>";
    // Ends the section before the table, so a log without lifecycle records shows the sentence
    // alone.
    if (a.lifecycle_total() == 0) {
        out += "</section>\n";
        return;
    }
    // Bounded by the records kept, not by the total: indexing up to lifecycle_total() would run
    // past the vector once some were counted without being kept.
    const size_t open = std::min(page::lifecycle_open, a.lifecycle().size());
    append_lifecycle_table(out, "lifecycle", a.lifecycle(), 0, open);
    if (a.lifecycle().size() > open) {
        page::open_more(out, a.lifecycle().size() - open, "lifecycle records");
        append_lifecycle_table(out, "lifecycle-rest", a.lifecycle(), open, a.lifecycle().size());
        page::close_more(out);
    }
    out += "</section>\n";
}

// The section and its id are written whatever the count, since the header links to them.
void append_bad_lines(std::string &out, const Aggregate &a) {
    out += "<section id=\"unparsable\"><h2>Unparsable lines</h2><p class=\"note\"><span id=\"bad-total\">" +
           number(a.bad_total()) + "</span> lines could not be read as records";
    if (a.bad_total() == 0) {
        out += ".</p></section>\n";
        return;
    }
    // The kept lines go into one table with nothing folded, so the length of this section is set
    // by how many lines the aggregate keeps.
    out += "; the first " + number(a.bad_lines().size()) +
           ":</p><table id=\"bad-lines\"><thead><tr><th class=\"n\">"
           "line</th><th>why</th><th>text</th></tr></thead><tbody>";
    for (const BadLine &b : a.bad_lines()) {
        out += "<tr><td class=\"n\">" + number(b.line) + "</td><td>" + html_of(b.why) + "</td><td><code>" +
               html_of(b.text) + "</code></td></tr>";
    }
    out += "</tbody></table></section>\n";
}

}  // namespace

namespace page {

// The returning form of append_log_text, for use inside a chain of + where an appending call would
// break the expression. The result is already escaped for HTML.
std::string html_of(std::string_view s) {
    std::string out;
    append_log_text(out, s);
    return out;
}

// Writes a single cell listing the types with a nonzero count, unlike append_type_cells, which
// gives a column to a type even at zero. When no type has a count the cell is still written,
// empty, so that the row keeps its number of columns.
void append_type_list(std::string &out, const stats::Counts &counts) {
    out += "<td class=\"types\">";
    // A flag rather than a test for c being 0, because the first type with a count may sit at any
    // index.
    bool first = true;
    for (size_t c = 0; c < stats::column_count; ++c) {
        if (counts.by_type[c] == 0) continue;
        out += first ? "" : ", ";
        first = false;
        out += "<span data-type=\"";
        out += stats::column_type_name(c);
        out += "\">";
        out += stats::column_name(c);
        out += " <b>" + number(counts.by_type[c]) + "</b></span>";
    }
    out += "</td>";
}

// Leaves the details element open; whatever the caller appends up to close_more is folded away.
// noun and id are appended without escaping, so they have to be literals of the program.
void open_more(std::string &out, uint64_t n, std::string_view noun, std::string_view id) {
    out += "<details class=\"more\"";
    // Without an id the attribute is left out altogether, as an empty id is not valid HTML.
    if (!id.empty()) {
        out += " id=\"";
        out += id;
        out += '"';
    }
    out += "><summary>and " + number(n) + " more ";
    out += noun;
    out += "</summary>";
}

}  // namespace page

// Both kinds of quotes are replaced, so the result can't end a quoted attribute. Text that is
// already escaped must not be passed in: the ampersand of "&lt;" would become "&amp;lt;" and show
// as an entity's letters.
void append_html(std::string &out, std::string_view s) {
    for (const char c : s) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
}

void append_log_text(std::string &out, std::string_view s) {
    // The first pass needs a string of its own. Appended straight to out, its result would be
    // mixed with markup already there, and the second pass would have no separate piece to work
    // on.
    std::string safe;
    append_escaped(safe, s);
    append_html(out, safe);
}

// Returns the whole page in memory; nothing is written to a file here. The order of the calls
// below is the order of the sections on the page.
std::string render_page(const Aggregate &a, const PageOptions &o) {
    // The policy forbids loading and scripts by default and allows inline styles explicitly;
    // without that exception the browser would ignore the style element written below. A script or
    // an external image added to a section would be blocked by it as well.
    std::string out =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src "
        "'unsafe-inline'\">"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>trawlet report: ";
    append_log_text(out, o.source);
    out += "</title><style>";
    out += style;
    out += "</style></head><body>\n";
    append_header(out, a, o);
    out += "<section id=\"timeline\"><h2>Timeline</h2>";
    append_timeline(out, a);
    out += "</section>\n";
    // Called between sections rather than inside one, unlike append_timeline, whose surrounding
    // section is written here.
    append_dir_timelines(out, a, page::dir_timelines);
    // Worked out once and handed to both tables, so that headings and cells agree and directories
    // and files can be compared column by column.
    const std::vector<size_t> cols = used_columns(a);
    append_table(out, "top-dirs", "Top directories", "directories", a.directories(), cols, o.top);
    append_table(out, "top-files", "Top files", "files", a.files(), cols, o.top);
    page::append_processes(out, a, o.top);
    page::append_cgroups(out, a);
    append_changes(out, a);
    append_lifecycle(out, a);
    append_bad_lines(out, a);
    out += "</body></html>\n";
    return out;
}

}  // namespace report
