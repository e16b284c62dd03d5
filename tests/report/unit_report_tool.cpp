// trawlet-report's pieces fed by hand: times, the reading of records (plain
// -J, --envelope, lifecycle, bad lines), the bounded aggregation, the
// timeline's buckets and the page's escaping.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "aggregate.h"
#include "dir_timeline.h"
#include "escape.h"
#include "html.h"
#include "html_parts.h"
#include "line_reader.h"
#include "process_groups.h"
#include "record.h"
#include "time_text.h"
#include "timeline.h"

namespace {

using namespace report;

constexpr int64_t s2026 = 1797638400;  // 2026-12-19T00:00:00Z

std::string fixture(const std::string &name) {
    std::ifstream in(std::string(FIXTURES) + "/" + name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string repeated(const std::string &s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
}

Aggregate aggregate_of(const std::string &text, const Limits &limits = {}) {
    Aggregate a(limits);
    std::istringstream in(text);
    std::string line;
    uint64_t n = 0;
    while (std::getline(in, line)) a.add_line(line, ++n);
    return a;
}

TEST(ReportTime, Rfc3339AndTheShiftedEncoding) {
    struct Case {
        const char *text;
        std::optional<int64_t> us;
    } cases[] = {
        {"2026-12-19T00:00:00Z", s2026 * 1000000},
        {"2026-12-19T01:02:03.456789Z", (s2026 + 3723) * 1000000 + 456789},
        {"2026-12-19T01:02:03.4Z", (s2026 + 3723) * 1000000 + 400000},
        {"2026-12-19T01:02:03.123456789Z", (s2026 + 3723) * 1000000 + 123456},  // past µs: dropped
        {"2026-12-19T03:02:03+02:00", (s2026 + 3723) * 1000000},
        {"2026-12-18T20:32:03-04:30", (s2026 + 3723) * 1000000},
        {"1970-01-01T00:00:00Z", 0},
        {"2024-02-29T00:00:00Z", 1709164800LL * 1000000},
        {"2026-12-19T00:00:00", std::nullopt},  // no zone
        {"2026-12-19T00:00:00.Z", std::nullopt},
        {"2026-13-01T00:00:00Z", std::nullopt},
        {"2026-12-19T24:00:00Z", std::nullopt},
        {"2026-12-19T00:00:00Zjunk", std::nullopt},
        {"", std::nullopt},
        {"1797724800", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_rfc3339(c.text), c.us);
    }
    EXPECT_EQ(decode_shifted((1700000000ULL << 20) | 250000), 1700000000LL * 1000000 + 250000);
    EXPECT_EQ(decode_shifted((1700000000ULL << 20) | 1000000), std::nullopt);
    EXPECT_EQ(format_seconds((s2026 + 3723) * 1000000 + 5), "2026-12-19 01:02:03");
    EXPECT_EQ(format_clock_us((s2026 + 3723) * 1000000 + 5), "01:02:03.000005");
    EXPECT_EQ(format_duration(4200000), "4.2 s");
    EXPECT_EQ(format_duration(3723000000LL), "1 h 02 min 03 s");
    EXPECT_EQ(format_duration(301999999), "5 min 02 s");  // to the nearest second
}

TEST(ReportRecord, RecordsOfEachKind) {
    Record r;
    std::string why;
    // -J of the fanotify backend: "timestamp" (when read) wins over "time".
    ASSERT_TRUE(parse_record(
        "{\"filename\":\"/w/a\",\"pid\":7,\"inode\":3,\"time\":" + std::to_string((1700000001ULL << 20) | 9) +
            ",\"timestamp\":" + std::to_string((1700000000ULL << 20) | 5) +
            ",\"dev\":{\"major\":8,\"minor\":1},\"ppid\":1,\"proc\":\"cat\","
            "\"newfile\":\"/w/b\",\"type\":\"FSE_RENAME\"}",
        r, why))
        << why;
    EXPECT_EQ(r.kind, Record::Kind::event);
    EXPECT_EQ(r.file, "/w/a");
    EXPECT_EQ(r.newfile, "/w/b");
    EXPECT_EQ(r.proc, "cat");
    EXPECT_EQ(r.pid, 7);
    EXPECT_EQ(r.ppid, 1);
    EXPECT_EQ(r.time_us, 1700000000LL * 1000000 + 5);
    EXPECT_EQ(r.backend_name(), "fanotify");
    EXPECT_FALSE(r.process_is_guess());
    EXPECT_EQ(r.column, stats::column_of_name("FSE_RENAME"));

    // -J of the inotify backend: no time, the process a guess; the raw bytes
    // of a name win over its JSON string.
    ASSERT_TRUE(parse_record(
        "{\"filename\":\"/w/\xef\xbf\xbd\",\"filename_raw\":[47,119,47,255],\"pid\":9,\"uid\":5,\"gid\":5,"
        "\"proc\":\"sh\",\"type\":\"FSE_CHOWN\"}",
        r, why))
        << why;
    EXPECT_EQ(r.file, "/w/\xff");
    EXPECT_EQ(r.time_us, std::nullopt);
    EXPECT_TRUE(r.process_is_guess());
    EXPECT_EQ(r.column, stats::column_of_name("FSE_UNKNOWN"));  // a type without a column
    EXPECT_EQ(r.newfile, "");                                   // nothing kept from the record before

    // An envelope: "ts" wins, the backend is named.
    ASSERT_TRUE(
        parse_record("{\"filename\":\"/w/a\",\"ts\":\"2026-12-19T00:00:01.000002Z\",\"v\":1,\"seq\":4,"
                     "\"host\":\"h\",\"run\":\"r1\",\"backend\":\"inotify\",\"uid\":0,\"gid\":0,"
                     "\"timestamp\":5,\"type\":\"FSE_DELETE\"}",
                     r, why))
        << why;
    EXPECT_EQ(r.time_us, (s2026 + 1) * 1000000 + 2);
    EXPECT_EQ(r.seq, 4u);
    EXPECT_EQ(r.host, "h");
    EXPECT_EQ(r.run, "r1");
    EXPECT_TRUE(r.process_is_guess());

    ASSERT_TRUE(parse_record("{\"v\":1,\"ts\":\"2026-12-19T00:00:02Z\",\"seq\":5,\"run\":\"r1\",\"prev\":\"" +
                                 std::string(64, 'a') +
                                 "\",\"type\":\"TRAWLET_LOST\",\"found\":{\"created\":2},\"note\":\"a\\tb\"}",
                             r, why))
        << why;
    EXPECT_EQ(r.kind, Record::Kind::lifecycle);
    EXPECT_EQ(r.detail, "found={\"created\":2} note=a\tb");
    EXPECT_EQ(r.file, "");
}

// The direction of a move across the tree's edge and the place mark, in
// both formats: format 2's members, and format 1's mark inside the path,
// taken off. Without "v" (a -J log) and in format 2 a path is taken as it
// is, whatever it ends in.
TEST(ReportRecord, TheDirectionAndThePlaceMark) {
    using M = Record::Moved;
    struct Case {
        const char *what;
        std::string line;
        const char *file, *newfile, *oldfile;
        M moved;
        bool unknown;
    };
    const std::string v2 = "{\"v\":2,\"seq\":3,";
    const Case cases[] = {
        {"moved in, from a known place",
         v2 + R"j("filename":"/w/a","oldfile":"/o/a","moved":"in","type":"FSE_RENAME"})j", "/w/a", "", "/o/a",
         M::in, false},
        {"moved in, marked",
         v2 + R"j("filename":"/w/a","moved":"in","place_known":false,"type":"FSE_RENAME"})j", "/w/a", "", "",
         M::in, true},
        {"moved out", v2 + R"j("filename":"/w/a","newfile":"/o/a","moved":"out","type":"FSE_RENAME"})j",
         "/w/a", "/o/a", "", M::out, false},
        {"the bytes of where it came from",
         v2 + R"j("filename":"/w/a","oldfile":"/o/\ufffd","oldfile_raw":[47,111,47,255],"moved":"in",)j"
              R"j("type":"FSE_RENAME"})j",
         "/w/a", "", "/o/\xff", M::in, false},
        {"a direction not known", v2 + R"j("filename":"/w/a","moved":"up","type":"FSE_RENAME"})j", "/w/a", "",
         "", M::within, false},
        {"place_known true", v2 + R"j("filename":"/w/a","place_known":true,"type":"FSE_DELETE"})j", "/w/a",
         "", "", M::within, false},
        {"format 1, marked", R"j({"v":1,"filename":"/w/a (unknown)","type":"FSE_DELETE"})j", "/w/a", "", "",
         M::within, true},
        {"format 1, a rename marked",
         R"j({"v":1,"filename":"/w/a (unknown)","newfile":"/w/b (unknown)","type":"FSE_RENAME"})j", "/w/a",
         "/w/b", "", M::within, true},
        {"format 2: the name is the file's", v2 + R"j("filename":"/w/a (unknown)","type":"FSE_DELETE"})j",
         "/w/a (unknown)", "", "", M::within, false},
        {"-J: the name is the file's", R"j({"filename":"/w/a (unknown)","type":"FSE_DELETE"})j",
         "/w/a (unknown)", "", "", M::within, false},
    };
    Record r;  // one record for all: nothing is kept from the line before
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string why;
        ASSERT_TRUE(parse_record(c.line, r, why)) << why;
        EXPECT_EQ(r.file, c.file);
        EXPECT_EQ(r.newfile, c.newfile);
        EXPECT_EQ(r.oldfile, c.oldfile);
        EXPECT_EQ(r.moved, c.moved);
        EXPECT_EQ(r.place_unknown, c.unknown);
    }
    std::string why;
    EXPECT_FALSE(parse_record(R"j({"filename":"/w/a","oldfile":7,"type":"FSE_RENAME"})j", r, why));
}

TEST(ReportRecord, LinesThatAreNoRecord) {
    struct Case {
        std::string line;
        const char *why;
    } cases[] = {
        {"hello", "not JSON"},
        {"{\"filename\":\"/a\",\"type\":\"FSE_DEL", "not JSON"},
        {"{\"filename\":\"/a\",\"type\":\"FSE_DELETE\"} trailing", "not JSON"},
        {"{\"filename\":\"/\xff\",\"type\":\"FSE_DELETE\"}", "not JSON"},  // JSON text is UTF-8
        {"[{\"filename\":\"/a\",\"type\":\"FSE_DELETE\"}]",
         "a JSON array (a -j report): trawlet-report reads -J or --envelope logs"},
        {"42", "not a JSON object"},
        {"{\"filename\":\"/a\"}", "no \"type\" string"},
        {"{\"filename\":\"/a\",\"type\":7}", "no \"type\" string"},
        {"{\"type\":\"FSE_DELETE\"}", "an event without \"filename\""},
        {"{\"filename\":5,\"type\":\"FSE_DELETE\"}",
         "\"filename\", \"newfile\", \"oldfile\" or \"proc\" is not a string"},
        {"{\"filename\":\"/a\",\"proc\":[1],\"type\":\"FSE_DELETE\"}",
         "\"filename\", \"newfile\", \"oldfile\" or \"proc\" is not a string"},
        {"{\"filename\":\"/a\",\"type\":\"DELETE\"}",
         "a \"type\" that is neither an event's nor a lifecycle record's"},
        // Past the bound of nesting, counted from the record's own object: an
        // event's member or a lifecycle record's, however deep.
        {"{\"type\":\"TRAWLET_STOP\",\"x\":" + std::string(64, '[') + std::string(64, ']') + "}",
         "nested deeper than 64 levels"},
        {"{\"filename\":\"/a\",\"type\":\"FSE_DELETE\",\"x\":" + repeated("{\"a\":", 70) + "1" +
             std::string(71, '}'),
         "nested deeper than 64 levels"},
        {"{\"type\":\"TRAWLET_STOP\",\"x\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
         "nested deeper than 64 levels"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        Record r;
        std::string why;
        EXPECT_FALSE(parse_record(c.line, r, why));
        EXPECT_EQ(why, c.why);
    }
}

// At the bound of nesting a line is still a record, and a lifecycle
// record's detail is made of it.
TEST(ReportRecord, NestingUpToTheBound) {
    Record r;
    std::string why;
    const std::string deep = std::string(63, '[') + std::string(63, ']');
    ASSERT_TRUE(parse_record("{\"type\":\"TRAWLET_STOP\",\"x\":" + deep + "}", r, why)) << why;
    EXPECT_EQ(r.detail, "x=" + deep);
    ASSERT_TRUE(parse_record("{\"filename\":\"/a\",\"type\":\"FSE_DELETE\",\"x\":" + deep + "}", r, why))
        << why;
    EXPECT_EQ(r.file, "/a");
}

// The hand-made envelope log: two runs of one host, a gap in the first run's
// sequence with its loss record, lifecycle records, and bad lines among them.
TEST(ReportAggregate, EnvelopeLog) {
    const Aggregate a = aggregate_of(fixture("envelope.log"));
    EXPECT_EQ(a.lines(), 22u);
    EXPECT_EQ(a.events(), 7u);
    EXPECT_EQ(a.lifecycle_total(), 8u);
    EXPECT_EQ(a.bad_total(), 7u);
    ASSERT_EQ(a.bad_lines().size(), 5u);  // the first five are kept
    EXPECT_EQ(a.bad_lines()[0].line, 4u);
    EXPECT_EQ(a.bad_lines()[0].why, "not JSON");
    EXPECT_EQ(a.bad_lines()[2].line, 10u);

    EXPECT_EQ(a.sequenced(), 15u);
    EXPECT_EQ(a.seq_missing(), 3u);  // 6, 7 and 8; the second run starts anew
    EXPECT_EQ(a.seq_backwards(), 0u);
    EXPECT_EQ(a.lost_records(), 1u);
    ASSERT_EQ(a.hosts().names().size(), 1u);
    EXPECT_EQ(a.hosts().names()[0], (std::pair<std::string, uint64_t>("pixel-7", 15)));
    EXPECT_EQ(a.runs().names().size(), 2u);
    EXPECT_EQ(a.first_us(), s2026 * 1000000 + 36000LL * 1000000 + 1);
    EXPECT_EQ(a.last_us(), (s2026 + 36000 + 302) * 1000000);

    std::vector<std::string> marks;
    for (const Lifecycle &m : a.markers()) marks.push_back(m.type);
    EXPECT_EQ(marks, (std::vector<std::string>{"TRAWLET_START", "seq gap", "TRAWLET_LOST", "TRAWLET_STOP",
                                               "TRAWLET_START", "TRAWLET_STOP"}));
    std::vector<std::string> changes;
    for (const Change &c : a.changes()) changes.push_back(c.from + (c.rename ? " -> " + c.to : ""));
    EXPECT_EQ(changes, (std::vector<std::string>{"/data/a.txt -> /data/b.txt", "/data/b.txt", "/data/c"}));

    ASSERT_EQ(a.processes().size(), 3u);
    const Process &bash = a.processes().at("g1234/bash");
    EXPECT_TRUE(bash.guess);
    EXPECT_EQ(bash.counts.total, 3u);
    EXPECT_EQ(bash.files.at("/data/a.txt"), 3u);
    const Process &cat = a.processes().at("k77/cat");
    EXPECT_FALSE(cat.guess);
    EXPECT_EQ(cat.ppid, 1);
    EXPECT_EQ(a.events_without_process(), 1u);  // the deletion of b.txt names none
    EXPECT_EQ(a.files().all().by_type[*stats::column_of_name("FSE_DELETE")], 2u);
    EXPECT_EQ(a.directories().names(), 1u);
}

TEST(ReportAggregate, EveryListIsBounded) {
    std::string log;
    for (int i = 0; i < 20; ++i) {
        log += "{\"filename\":\"/d" + std::to_string(i % 4) + "/f" + std::to_string(i) +
               "\",\"pid\":" + std::to_string(100 + i % 5) + ",\"proc\":\"p\",\"type\":\"FSE_DELETE\"}\n";
        log += "bad " + std::to_string(i) + "\n";
    }
    Limits l;
    l.paths = 3;
    l.processes = 2;
    l.process_files = 4;
    l.changes = 6;
    l.bad_shown = 2;
    const Aggregate a = aggregate_of(log, l);
    EXPECT_EQ(a.events(), 20u);
    EXPECT_EQ(a.files().names(), 3u);
    EXPECT_EQ(a.files().other().total, 17u);
    EXPECT_EQ(a.directories().names(), 3u);
    EXPECT_EQ(a.directories().other().total, 5u);  // /d3's
    EXPECT_EQ(a.processes().size(), 2u);
    EXPECT_EQ(a.processes_past_cap(), 12u);
    uint64_t kept = 0, past = 0;
    for (const auto &[k, p] : a.processes()) {
        kept += p.files.size();
        past += p.files_past_cap;
    }
    EXPECT_EQ(kept, 4u);
    EXPECT_EQ(past, 4u);
    EXPECT_EQ(a.changes().size(), 6u);
    EXPECT_EQ(a.changes_total(), 20u);
    EXPECT_EQ(a.bad_lines().size(), 2u);
    EXPECT_EQ(a.bad_total(), 20u);
}

TEST(ReportTimeline, SecondsThenWiderBuckets) {
    Timeline t(3);
    const int64_t base = s2026 * 1000000;
    for (const int64_t s : {0, 0, 1, 5}) t.add(base + s * 1000000 + 999999, 2);
    EXPECT_EQ(t.granularity(), 1);
    ASSERT_EQ(t.buckets().size(), 3u);
    EXPECT_EQ(t.buckets().at(s2026).total, 2u);
    EXPECT_EQ(t.buckets().at(s2026 + 5).by_type[2], 1u);
    t.add(base + 61 * 1000000, 0);  // a fourth second: minutes
    EXPECT_EQ(t.granularity(), 60);
    ASSERT_EQ(t.buckets().size(), 2u);
    EXPECT_EQ(t.buckets().at(s2026).total, 4u);
    EXPECT_EQ(t.buckets().at(s2026 + 60).total, 1u);
    EXPECT_EQ(bucket_of(-1, 60), -60);
}

// Events on many distinct days: past a day the buckets double in width, so
// that no more of them hold events than the bound, and every event is still
// in one.
TEST(ReportTimeline, ManyDistinctDaysStayWithinTheBound) {
    Timeline t(100);
    const int64_t days = 10000;
    for (int64_t d = 0; d < days; ++d) t.add((s2026 + d * 86400) * 1000000, 0);
    EXPECT_LE(t.buckets().size(), 100u);
    EXPECT_EQ(t.granularity(), 86400 * 128);  // 10000 days in 100 buckets of 128 days or fewer
    uint64_t total = 0;
    for (const auto &[start, c] : t.buckets()) {
        EXPECT_EQ(start % t.granularity(), 0);
        total += c.total;
    }
    EXPECT_EQ(total, static_cast<uint64_t>(days));

    // Times far apart on both sides of the epoch, through the aggregate.
    Limits l;
    l.timeline_buckets = 50;
    std::string log;
    for (int64_t d = -3000; d < 3000; d += 3)
        log += "{\"filename\":\"/a\",\"type\":\"FSE_DELETE\",\"timestamp\":" +
               std::to_string(static_cast<uint64_t>(s2026 + d * 86400) << 20) + "}\n";
    const Aggregate a = aggregate_of(log, l);
    EXPECT_EQ(a.events(), 2000u);
    EXPECT_LE(a.timeline().buckets().size(), 50u);
    const std::string page = render_page(a, {"days", 5});
    EXPECT_NE(page.find("<svg id=\"timeline-svg\""), std::string::npos);
}

// Long texts fill the bytes the report keeps for them before the lists'
// own bounds: past it, processes, their files, renames, lifecycle records
// and markers are counted, not listed, and the page says so; the file and
// directory tables have a byte bound of their own.
TEST(ReportAggregate, TheBytesKeptAreBounded) {
    const std::string name(2000, 'n');
    std::string log;
    for (int i = 0; i < 10; ++i) {
        log += "{\"filename\":\"/d/" + name + std::to_string(i) + "\",\"pid\":" + std::to_string(100 + i) +
               ",\"proc\":\"" + name + "\",\"type\":\"FSE_DELETE\",\"ts\":\"2026-12-19T00:00:0" +
               std::to_string(i) + "Z\"}\n";
        log += "{\"type\":\"TRAWLET_LOST\",\"cause\":\"" + name + "\",\"ts\":\"2026-12-19T00:00:0" +
               std::to_string(i) + "Z\"}\n";
    }
    Limits l;
    l.text_bytes = 12000;  // room for a few entries of 2000 bytes or more each
    l.path_bytes = 3 * (name.size() + 4 + stats::row_cost);
    const Aggregate a = aggregate_of(log, l);
    EXPECT_EQ(a.events(), 10u);
    EXPECT_EQ(a.lifecycle_total(), 10u);
    EXPECT_EQ(a.files().names(), 3u);
    EXPECT_EQ(a.files().full(), stats::Bound::bytes);
    EXPECT_EQ(a.files().other().total, 7u);
    EXPECT_EQ(a.directories().names(), 1u);  // /d, short
    const size_t kept = a.processes().size() + a.changes().size() + a.lifecycle().size() + a.markers().size();
    EXPECT_LT(kept, 6u);
    EXPECT_GT(a.text_budget().refused(), 0u);
    EXPECT_EQ(a.processes_past_cap() + a.processes().size(), 10u);  // one event each, all counted
    EXPECT_LT(a.changes().size(), a.changes_total());
    const std::string page = render_page(a, {"long", 5});
    EXPECT_NE(page.find("<dd id=\"text-bound\" class=\"losses some\">past the bound of 12000 bytes"),
              std::string::npos);
    EXPECT_NE(page.find("Past the bound of " + std::to_string(l.path_bytes) +
                        " bytes kept for files, 7 events of further ones are counted as \\(other)."),
              std::string::npos);
    const Aggregate roomy = aggregate_of(log);
    EXPECT_EQ(roomy.text_budget().refused(), 0u);
    EXPECT_EQ(render_page(roomy, {"long", 5}).find("text-bound"), std::string::npos);
}

// A log of -J -f holds short names: a file named "(other)" makes a row of
// its own, never one that reads as the row of what went past the bound.
TEST(ReportPage, NoNameForgesTheOtherRow) {
    std::string log;
    for (const char *name : {"(other)", "\\\\(other)", "later"})
        log += std::string("{\"filename\":\"") + name + "\",\"type\":\"FSE_DELETE\"}\n";
    Limits l;
    l.paths = 2;
    const std::string page = render_page(aggregate_of(log, l), {"f", 5});
    const size_t files = page.find("<table id=\"top-files\"");
    ASSERT_NE(files, std::string::npos);
    const std::string table = page.substr(files, page.find("</table>", files) - files);
    EXPECT_NE(table.find("<td class=\"path\">(other)</td>"), std::string::npos) << table;
    EXPECT_NE(table.find("<td class=\"path\">\\\\(other)</td>"), std::string::npos) << table;
    EXPECT_NE(table.find("<tr class=\"other\">"), std::string::npos) << table;
    EXPECT_NE(table.find("<td class=\"path\">\\(other)</td></tr>"), std::string::npos) << table;
    size_t rows = 0;
    for (size_t at = table.find("(other)</td>"); at != std::string::npos;
         at = table.find("(other)</td>", at + 1))
        ++rows;
    EXPECT_EQ(rows, 3u) << table;
}

// The renames and deletions list a move the way it went, with "?" for the
// side not known and the mark of a place not known on every path shown.
TEST(ReportPage, ChangesShowTheDirectionAndTheMark) {
    const std::string log =
        R"j({"v":2,"filename":"/w/a","oldfile":"/o/<a>","moved":"in","type":"FSE_RENAME"})j"
        "\n"
        R"j({"v":2,"filename":"/w/b","moved":"in","place_known":false,"type":"FSE_RENAME"})j"
        "\n"
        R"j({"v":2,"filename":"/w/c","moved":"out","type":"FSE_RENAME"})j"
        "\n"
        R"j({"v":2,"filename":"/w/d","newfile":"/w/e","place_known":false,"type":"FSE_RENAME"})j"
        "\n"
        R"j({"v":1,"filename":"/w/f (unknown)","type":"FSE_DELETE"})j"
        "\n";
    const std::string page = render_page(aggregate_of(log), {"f", 5});
    const size_t at = page.find("<table id=\"changes\"");
    ASSERT_NE(at, std::string::npos);
    const std::string table = page.substr(at, page.find("</table>", at) - at);
    const char *rows[] = {
        "<td>moved in</td><td class=\"path\">/o/&lt;a&gt;</td><td class=\"path\">/w/a</td>",
        "<td>moved in</td><td class=\"path\">?</td><td class=\"path\">/w/b (unknown)</td>",
        "<td>moved out</td><td class=\"path\">/w/c</td><td class=\"path\">?</td>",
        "<td>rename</td><td class=\"path\">/w/d (unknown)</td><td class=\"path\">/w/e (unknown)</td>",
        "<td>delete</td><td class=\"path\">/w/f (unknown)</td><td class=\"path\"></td>",
    };
    for (const char *row : rows) EXPECT_NE(table.find(row), std::string::npos) << row << "\n" << table;
}

TEST(ReportLines, BoundedLines) {
    const std::string text = "one\n\n" + std::string(10, 'x') + "\nlast";
    FILE *in = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    ASSERT_NE(in, nullptr);
    LineReader reader(in, 5);
    std::string line;
    bool too_long = false;
    std::vector<std::pair<std::string, bool>> got;
    while (reader.next(line, too_long)) got.emplace_back(line, too_long);
    fclose(in);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{
                       {"one", false}, {"", false}, {"xxxxx", true}, {"last", false}}));
}

// Nothing from the log reaches the page unescaped: names, processes, hosts,
// runs, lifecycle details and bad lines.
// The members that name a process beyond its pid and name, with and without
// them, null, and past their bounds.
TEST(ReportRecord, ActorMembers) {
    using F = Record::PidFrom;
    const std::string args4096 = "[\"" + std::string(4000, 'a') + "\",\"" + std::string(96, 'b') + "\"]";
    const std::string args_over =
        "[\"" + std::string(4000, 'a') + "\",\"" + std::string(97, 'b') + "\",\"c\"]";
    struct Case {
        const char *what;
        std::string members;
        F from;
        bool guess;
        std::string exe, cgroup;
        bool has_cgroup;
        size_t args;
        bool cut;
    } cases[] = {
        {"none of them: an older record", "", F::unsaid, false, "", "", false, 0, false},
        {"all of them",
         R"(,"pid_from":"kernel","exe":"/usr/bin/cc","cmdline":["cc","-c","a b.c"],"cgroup":"/a.slice")",
         F::kernel, false, "/usr/bin/cc", "/a.slice", true, 3, false},
        {"null where not known", R"(,"pid_from":"kernel","exe":null,"cmdline":null,"cgroup":null)", F::kernel,
         false, "", "", true, 0, false},
        {"an owner guess, whatever the backend", R"(,"pid_from":"owner_guess")", F::owner_guess, true, "", "",
         false, 0, false},
        {"no process", R"(,"pid_from":"none")", F::none, false, "", "", false, 0, false},
        {"cut by the monitor", R"(,"cmdline":["x"],"cmdline_cut":true)", F::unsaid, false, "", "", false, 1,
         true},
        {"the monitor's bound, whole", ",\"cmdline\":" + args4096, F::unsaid, false, "", "", false, 2, false},
        {"past the bound: cut here", ",\"cmdline\":" + args_over, F::unsaid, false, "", "", false, 1, true},
        {"an argument that is no string", R"(,"cmdline":["x",7,["y"],"z"])", F::unsaid, false, "", "", false,
         1, true},
        {"the exact bytes of the executable", R"(,"exe":"/b/\ufffd","exe_raw":[47,98,47,255])", F::unsaid,
         false, "/b/\xff", "", false, 0, false},
    };
    Record r;
    std::string why;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string line =
            R"({"filename":"/w/a","pid":7,"inode":1,"proc":"cc")" + c.members + R"(,"type":"FSE_OPEN"})";
        ASSERT_TRUE(parse_record(line, r, why)) << why;
        EXPECT_EQ(r.pid_from, c.from);
        EXPECT_EQ(r.process_is_guess(), c.guess);
        EXPECT_EQ(r.exe, c.exe);
        EXPECT_EQ(r.cgroup, c.cgroup);
        EXPECT_EQ(r.has_cgroup, c.has_cgroup);
        EXPECT_EQ(r.cmdline.size(), c.args);
        EXPECT_EQ(r.cmdline_cut, c.cut);
        EXPECT_EQ(r.file, "/w/a");  // nothing else taken for them
    }
    ASSERT_TRUE(
        parse_record(R"({"filename":"/w/a","cmdline":["cc","-c","a b.c"],"type":"FSE_OPEN"})", r, why));
    EXPECT_EQ(r.cmdline, (std::vector<std::string>{"cc", "-c", "a b.c"}));
}

// Processes grouped by command: one group for each name and executable, the
// pids inside with their parent, the unnamed pids in one group of their own,
// the files of all the pids of a group together.
TEST(ReportGroups, ByCommandWithThePidsInside) {
    const Aggregate a = aggregate_of(fixture("actors.log"));
    const std::vector<ProcessGroup> groups = group_processes(a.processes());
    std::vector<std::string> seen;
    for (const ProcessGroup &g : groups)
        seen.push_back((g.unnamed() ? std::string("(unnamed)") : escaped(g.name)) + " " + escaped(g.exe) +
                       " " + std::to_string(g.pids.size()) + "/" + std::to_string(g.counts.total));
    EXPECT_EQ(seen,
              (std::vector<std::string>{
                  "as /usr/bin/as 5/40",
                  "cc1 /usr/lib/gcc/cc1 3/6",
                  "(unnamed)  2/2",
                  "make /usr/bin/make 1/2",  // its record without the new members, the same process
                  "<script>alert(1)</script>\"'&\\x1b[2J /tmp/<script>alert(1)</script>\"'&\\x1b[2J 1/1",
                  "bash  1/1",
                  "cc1 /opt/gcc/cc1 1/1",
                  "x\\xc3(y /usr/bin/\\xff 1/1",
              }));
    const ProcessGroup &cc1 = groups[1];
    EXPECT_EQ(cc1.guessed, 0u);
    ASSERT_EQ(cc1.files.size(), 4u);
    EXPECT_EQ(cc1.files[0], (std::pair<std::string_view, uint64_t>("/src/common.h", 3)));  // of its 3 pids
    const auto by_pid = known_by_pid(a.processes());
    for (const Process *p : cc1.pids) {
        EXPECT_EQ(p->ppid, 100);
        EXPECT_EQ(by_pid.at(p->ppid)->name, "make");
        EXPECT_EQ(p->cgroup, "/system.slice/build.service");
        EXPECT_EQ(p->cmdline.size(), 3u);
    }
    EXPECT_EQ(groups[5].guessed, 1u);  // bash: pid_from owner_guess
    EXPECT_EQ(a.events_without_process(), 1u);

    // A pid that stood for two processes names neither as a parent.
    const Aggregate reused =
        aggregate_of(R"({"filename":"/a","pid":5,"proc":"x","inode":1,"type":"FSE_OPEN"})"
                     "\n"
                     R"({"filename":"/a","pid":5,"proc":"y","inode":1,"type":"FSE_OPEN"})"
                     "\n");
    EXPECT_EQ(known_by_pid(reused.processes()).at(5), nullptr);
}

TEST(ReportGroups, Cgroups) {
    const Aggregate a = aggregate_of(fixture("actors.log"));
    ASSERT_TRUE(a.has_cgroups());
    EXPECT_EQ(a.events_without_cgroup(), 4u);  // the two unnamed pids, no process, the name not UTF-8
    const std::vector<CgroupRow> rows = cgroup_rows(a, 2);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].path, "/system.slice/build.service");
    EXPECT_EQ(rows[0].counts->total, 48u);
    EXPECT_EQ(rows[0].pids, 10u);
    EXPECT_EQ(rows[0].commands, (std::vector<std::string_view>{"as", "cc1"}));
    EXPECT_EQ(rows[0].more_commands, 1u);  // make
    EXPECT_FALSE(aggregate_of(fixture("envelope.log")).has_cgroups());
}

TEST(ReportDirTimelines, BoundedDirectoriesAndBuckets) {
    DirTimelines t(2, 4);
    for (const int64_t s : {0, 1, 2}) t.add("/a", s);
    t.add("/b", 0);
    EXPECT_EQ(t.granularity(), 1);
    EXPECT_EQ(t.cells(), 4u);
    t.add("/c", 5);  // past the directories followed
    EXPECT_EQ(t.not_followed(), 1u);
    EXPECT_EQ(t.of("/c"), nullptr);
    t.add("/b", 90);  // a fifth bucket: all widen to a minute
    EXPECT_EQ(t.granularity(), 60);
    EXPECT_EQ(*t.of("/a"), (std::map<int64_t, uint64_t>{{0, 3}}));
    EXPECT_EQ(*t.of("/b"), (std::map<int64_t, uint64_t>{{0, 1}, {60, 1}}));
    EXPECT_EQ(t.cells(), 3u);
    // One bucket a directory is as narrow as it gets: no wider bucket holds fewer.
    DirTimelines one(3, 2);
    for (const char *d : {"/a", "/b", "/c"}) one.add(d, 0);
    EXPECT_EQ(one.granularity(), 1);
    EXPECT_EQ(one.cells(), 3u);
}

// The page stays bounded for any log: what lies past the first rows opens
// with <details>, what lies past the page's bounds is counted in a sentence.
TEST(ReportPage, GroupsAndRowsPastTheirBounds) {
    std::string log;
    const size_t commands = page::most_groups + 7;
    for (size_t i = 0; i < commands; ++i)
        log += R"({"filename":"/d)" + std::to_string(i) + R"(/f","pid":)" + std::to_string(1000 + i) +
               R"(,"proc":"p)" + std::to_string(i) +
               R"(","inode":1,"type":"FSE_OPEN"})"
               "\n";
    for (size_t i = 0; i < 600; ++i)
        log += R"({"filename":"/many/f)" + std::to_string(i) +
               R"(","pid":7,"proc":"busy","inode":1,"type":"FSE_OPEN"})"
               "\n";
    log += R"({"filename":"/x","pid":8,"inode":1,"type":"FSE_OPEN"})"
           "\n";
    const std::string page = render_page(aggregate_of(log), {"g", 5});
    const auto count = [&](const std::string &what) {
        size_t n = 0;
        for (size_t at = page.find(what); at != std::string::npos; at = page.find(what, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("<tr class=\"group\""), page::most_groups);
    EXPECT_NE(page.find("<summary>and " + std::to_string(page::most_groups - 5) + " more commands</summary>"),
              std::string::npos);
    EXPECT_NE(page.find("9 more commands are counted, not listed: past the page's bound of 200."),
              std::string::npos);  // 207 names, busy and the unnamed pid
    EXPECT_NE(page.find("<summary>and " + std::to_string(page::group_files - page::group_files_open) +
                        " more files</summary>"),
              std::string::npos);
    EXPECT_NE(page.find("500 more files are counted, not listed: past the page's bound of 100 a group."),
              std::string::npos);
    EXPECT_NE(page.find("<td class=\"name unnamed\">\\(unnamed)</td>"), std::string::npos);
    EXPECT_EQ(page.find("<td class=\"name\"></td>"), std::string::npos);  // never a blank name
    // The tables of files and directories: five rows open, the rest up to
    // the bound behind "and N more".
    EXPECT_NE(page.find("<summary>and " + std::to_string(page::most_rows - 5) + " more files</summary>"),
              std::string::npos);
    EXPECT_NE(page.find(std::to_string(commands + 600 + 1 - page::most_rows) +
                        " more files are counted in the header's totals, not listed"),
              std::string::npos);
}

// A process's name, executable, command line and cgroup are as hostile as a
// file's name: escaped everywhere they are shown, bytes that are not UTF-8
// as \xHH, and a name that is "\(unnamed)" is no unnamed group.
TEST(ReportPage, HostileActorMembersAreEscaped) {
    const std::string log = fixture("actors.log") +
                            R"j({"filename":"/u","pid":9,"proc":"\\(unnamed)","inode":1,"type":"FSE_OPEN"})j"
                            "\n";
    const std::string page = render_page(aggregate_of(log), {"actors", 50});
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find('\x1b'), std::string::npos);
    const std::string safe = "&lt;script&gt;alert(1)&lt;/script&gt;&quot;&#39;&amp;\\x1b[2J";
    for (const std::string &shown : std::vector<std::string>{
             "<td class=\"name\">" + safe + "</td>", "<td class=\"path exe\">/tmp/" + safe + "</td>",
             "<span class=\"arg\">" + safe +
                 "</span> <span class=\"arg\">a b</span> <span "
                 "class=\"arg\">--x=&quot;q&quot;</span>",
             "<td class=\"name cgroup\">/user.slice/" + safe + "</td>",
             "<td class=\"path\">/user.slice/" + safe, "<td class=\"name\">x\\xc3(y</td>",
             "<td class=\"path exe\">/usr/bin/\\xff</td>", "/src/bad\\xff\\xfename",
             "<td class=\"name\">\\\\(unnamed)</td>"})
        EXPECT_NE(page.find(shown), std::string::npos) << shown;
}

TEST(ReportPage, EveryTextFromTheLogIsEscaped) {
    const std::string evil = "<script>alert(1)</script>\"'&\x1b[2J";
    const std::string safe = "&lt;script&gt;alert(1)&lt;/script&gt;&quot;&#39;&amp;\\x1b[2J";
    std::string log;
    const std::string j = "\\u003cscript\\u003ealert(1)\\u003c/script\\u003e\\\"'&\\u001b[2J";
    log += "{\"filename\":\"/w/" + j + "\",\"pid\":5,\"proc\":\"" + j + "\",\"newfile\":\"/n/" + j +
           "\",\"type\":\"FSE_RENAME\",\"host\":\"" + j + "\",\"run\":\"" + j +
           "\",\"seq\":1,\"backend\":\"" + j + "\",\"ts\":\"2026-12-19T00:00:00Z\"}\n";
    log += "{\"type\":\"TRAWLET_STOP\",\"reason\":\"" + j + "\",\"ts\":\"2026-12-19T00:00:01Z\",\"run\":\"" +
           j + "\"}\n";
    log += evil + "\n";
    const Aggregate a = aggregate_of(log);
    ASSERT_EQ(a.events(), 1u);
    const std::string page = render_page(a, {"/logs/" + evil, 50});
    EXPECT_EQ(page.find("<script"), std::string::npos);
    EXPECT_EQ(page.find('\x1b'), std::string::npos);
    // Each place shows the escaped text: the title, the log's name, the file
    // and its directory, the new path, process, host, run, backend, the
    // lifecycle detail and the bad line.
    size_t n = 0;
    for (size_t at = page.find(safe); at != std::string::npos; at = page.find(safe, at + 1)) ++n;
    EXPECT_GE(n, 12u) << page;
    // Nothing to fetch: no source, no link but to the page itself.
    EXPECT_EQ(page.find("src="), std::string::npos);
    size_t http = 0;
    for (size_t at = page.find("http"); at != std::string::npos; at = page.find("http", at + 1)) ++http;
    EXPECT_EQ(http, 1u);  // http-equiv
    EXPECT_NE(page.find("content=\"default-src 'none'; style-src 'unsafe-inline'\""), std::string::npos);
}

}  // namespace
