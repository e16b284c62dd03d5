// Counting instead of reporting: the table per path and per directory, its
// cap and other row, its order and top-N, its text and JSON forms, and the
// event sink's filters applied before anything is counted.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "frontend.h"
#include "json_check.h"
#include "stats.h"
#include "stats_run.h"
#include "trawlet.h"

namespace {

using stats::By;

// One event to count. The path is only pointed to, so strings whose c_str() is put here must live
// until the counting is done.
struct Ev {
    int type;
    const char *path;
};

// Each row has eleven numbers, the total and ten types, and then the name. The expected rows in
// these tests follow this order, so a new column would have to be added to all of them.
const char *const heading_path =
    "total\tcreate_file\tcreate_dir\tdelete\trename\tcontent_modified\tstat_changed\topen\tclose\t"
    "close_writable\tunknown\tpath\n";
// Differs from the heading above in its last word only, which says what a row stands for.
const char *const heading_dir =
    "total\tcreate_file\tcreate_dir\tdelete\trename\tcontent_modified\tstat_changed\topen\tclose\t"
    "close_writable\tunknown\tdirectory\n";

// Counts the events in the order given. The order matters once a bound is reached, as the names
// that came first keep their rows and later ones go to the other row.
stats::Summary summary_of(By by, const std::vector<Ev> &events, size_t cap = stats::default_cap,
                          size_t max_bytes = stats::default_max_bytes) {
    stats::Summary s(by, cap, max_bytes);
    for (const Ev &e : events) stats::count_event(s, e.type, e.path);
    return s;
}

// A file's life in /w and one in /w/d, and the directory itself.
const std::vector<Ev> workload = {
    {FSE_CREATE_FILE, "/w/a"},    {FSE_OPEN, "/w/a"},       {FSE_CONTENT_MODIFIED, "/w/a"},
    {FSE_CLOSE_WRITABLE, "/w/a"}, {FSE_CREATE_DIR, "/w/d"}, {FSE_CREATE_FILE, "/w/d/b"},
    {FSE_RENAME, "/w/a"},         {FSE_DELETE, "/w/d/b"},   {FSE_STAT_CHANGED, "/w/d/b"},
    {FSE_UNKNOWN, "/w/d"},        {FSE_CLOSE, "/w/c"},      {FSE_CHOWN, "/w/c"},
};

TEST(Stats, CountsPerPathAndPerDirectory) {
    // The same twelve events in both forms. The file /w/a has 5 of them; /w as a directory has
    // those 5, two of /w/d itself and two of /w/c, which makes 9, and the 3 of /w/d/b go to /w/d.
    struct Case {
        By by;
        std::string want;
    } cases[] = {
        {By::path, std::string(heading_path) +
                       "5\t1\t0\t0\t1\t1\t0\t1\t0\t1\t0\t/w/a\n"
                       "3\t1\t0\t1\t0\t0\t1\t0\t0\t0\t0\t/w/d/b\n"
                       "2\t0\t0\t0\t0\t0\t0\t0\t1\t0\t1\t/w/c\n"  // a type without a column: unknown
                       "2\t0\t1\t0\t0\t0\t0\t0\t0\t0\t1\t/w/d\n"  // equal totals: in byte order
                       "# events: 12, paths: 4, shown: 4\n"},
        // A directory's own events count in the directory that holds it.
        {By::directory, std::string(heading_dir) + "9\t1\t1\t0\t1\t1\t0\t1\t1\t1\t2\t/w\n"
                                                   "3\t1\t0\t1\t0\t0\t1\t0\t0\t0\t0\t/w/d\n"
                                                   "# events: 12, directories: 2, shown: 2\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.by == By::path ? "path" : "directory");
        // A top of 0 means no limit, so all rows are expected.
        EXPECT_EQ(stats::text_table(summary_of(c.by, workload), 0), c.want);
    }
}

TEST(Stats, TopRowsAndTheCapWithItsOtherRow) {
    // The first two names are /a and /b, so a cap of 2 keeps these. Of the rest, /c comes twice
    // and /d once, and /b is counted again after /c was turned away.
    const std::vector<Ev> events = {
        {FSE_DELETE, "/a"}, {FSE_DELETE, "/b"}, {FSE_DELETE, "/b"}, {FSE_DELETE, "/c"},
        {FSE_DELETE, "/a"}, {FSE_DELETE, "/b"}, {FSE_OPEN, "/d"},   {FSE_OPEN, "/c"},
    };
    // Rows in the order expected: /b leads with 3, then /a and /c, which both have 2 and so go by
    // name.
    const std::string b = "3\t0\t0\t3\t0\t0\t0\t0\t0\t0\t0\t/b\n";
    const std::string a = "2\t0\t0\t2\t0\t0\t0\t0\t0\t0\t0\t/a\n";
    const std::string c = "2\t0\t0\t1\t0\t0\t0\t1\t0\t0\t0\t/c\n";
    // The cap limits the names kept while counting, the top only the rows printed. So with cap 2
    // and top 1 the 2 events of /a are neither shown nor added to the other row: the rows give 3
    // and 3 of the 8 events, and the line below says that 1 of 2 paths is shown.
    struct Case {
        const char *what;
        size_t cap;
        size_t top;
        std::string want;
    } cases[] = {
        {"all rows", 10, 0,
         b + a + c + "1\t0\t0\t0\t0\t0\t0\t1\t0\t0\t0\t/d\n# events: 8, paths: 4, shown: 4\n"},
        {"top 2", 10, 2, b + a + "# events: 8, paths: 4, shown: 2\n"},
        {"top past the rows", 10, 9,
         b + a + c + "1\t0\t0\t0\t0\t0\t0\t1\t0\t0\t0\t/d\n# events: 8, paths: 4, shown: 4\n"},
        // /c and /d came after the cap: all their events are other's, also
        // once a kept name has been counted again.
        {"cap 2", 2, 0,
         b + a +
             "3\t0\t0\t1\t0\t0\t0\t2\t0\t0\t0\t\\(other)\n"
             "# events: 8, paths: 2, shown: 2\n"
             "# past the cap of 2 paths: 3 events of further ones counted as \\(other)\n"},
        {"cap 2, top 1", 2, 1,
         b + "3\t0\t0\t1\t0\t0\t0\t2\t0\t0\t0\t\\(other)\n"
             "# events: 8, paths: 2, shown: 1\n"
             "# past the cap of 2 paths: 3 events of further ones counted as \\(other)\n"},
        {"cap 0", 0, 0,
         "8\t0\t0\t6\t0\t0\t0\t2\t0\t0\t0\t\\(other)\n"
         "# events: 8, paths: 0, shown: 0\n"
         "# past the cap of 0 paths: 8 events of further ones counted as \\(other)\n"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        const stats::Summary s = summary_of(By::path, events, k.cap);
        EXPECT_EQ(stats::text_table(s, k.top), heading_path + k.want);
        // No event is lost to the cap: the total over all rows still counts each one, also with a
        // cap of 0, where every event is in the other row.
        EXPECT_EQ(s.table.all().total, events.size());
    }
}

// The bytes kept: each name's bytes and its row's cost. Long names fill the
// bound long before the names' cap; once a name does not fit the table is
// full, and a short name that would still fit counts as other too.
TEST(Stats, TheByteBoundWithItsOtherRow) {
    // Built by appending (g++ 12 warns, -Wrestrict, about "/" + a temporary).
    const auto long_name = [](char letter) { return std::string("/").append(300, letter); };
    // Each of these is 301 bytes, the slash and 300 letters. They are named variables because the
    // events below point into them.
    const std::string a = long_name('a'), b = long_name('b'), c = long_name('c');
    // What the first two long names cost together: the bytes of each name and one row for each.
    const size_t two = 2 * (a.size() + stats::row_cost);
    // The order fills the table with the first two long names, then brings the third one, and only
    // after that the short "/d".
    const std::vector<Ev> events = {
        {FSE_DELETE, a.c_str()}, {FSE_DELETE, b.c_str()}, {FSE_DELETE, a.c_str()},
        {FSE_DELETE, c.c_str()}, {FSE_OPEN, "/d"},        {FSE_OPEN, b.c_str()},
    };
    // The bounds are exact. The first leaves just enough for the third long name and for "/d", 2
    // bytes and a row. The second leaves enough for "/d" alone, yet it counts as other, because
    // the third name was refused first and closed the table. The last is one byte short of a
    // single long name, so all 6 events are other's.
    struct Case {
        const char *what;
        size_t max_bytes;
        std::string want;
    } cases[] = {
        {"room for all", two + a.size() + stats::row_cost + 2 + stats::row_cost,
         "2\t0\t0\t2\t0\t0\t0\t0\t0\t0\t0\t" + a + "\n2\t0\t0\t1\t0\t0\t0\t1\t0\t0\t0\t" + b + "\n" +
             "1\t0\t0\t1\t0\t0\t0\t0\t0\t0\t0\t" + c +
             "\n1\t0\t0\t0\t0\t0\t0\t1\t0\t0\t0\t/d\n# events: 6, paths: 4, shown: 4\n"},
        {"room for two long names", two + 2 + stats::row_cost,
         "2\t0\t0\t2\t0\t0\t0\t0\t0\t0\t0\t" + a + "\n2\t0\t0\t1\t0\t0\t0\t1\t0\t0\t0\t" + b + "\n" +
             "2\t0\t0\t1\t0\t0\t0\t1\t0\t0\t0\t\\(other)\n# events: 6, paths: 2, shown: 2\n"
             "# past the cap of " +
             std::to_string(two + 2 + stats::row_cost) +
             " bytes kept for paths: 2 events of further ones counted as \\(other)\n"},
        {"room for none", a.size() + stats::row_cost - 1,
         "6\t0\t0\t4\t0\t0\t0\t2\t0\t0\t0\t\\(other)\n# events: 6, paths: 0, shown: 0\n"
         "# past the cap of " +
             std::to_string(a.size() + stats::row_cost - 1) +
             " bytes kept for paths: 6 events of further ones counted as \\(other)\n"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        // Four names never reach the cap of 10, so the byte bound alone decides here.
        const stats::Summary s = summary_of(By::path, events, 10, k.max_bytes);
        EXPECT_EQ(stats::text_table(s, 0), heading_path + k.want);
        EXPECT_LE(s.table.bytes(), k.max_bytes);
        const std::string json = stats::json_object(s, 0);
        EXPECT_TRUE(tst::valid_json(json)) << json;
        // An event in the other row is the sign that a bound was passed. The check below works
        // both ways: the members about the cap must be there when this is true and missing when it
        // is false, as in the first case.
        const bool past = s.table.other().total != 0;
        EXPECT_EQ(json.find(",\"cap_bytes\":" + std::to_string(k.max_bytes) +
                            ",\"past_cap\":\"bytes\","
                            "\"rows\":") != std::string::npos,
                  past)
            << json;
    }
}

TEST(Stats, NamesAreEscapedAndLossesSaidUnderTheTable) {
    // The name holds a tab, a newline, an escape byte and a byte that is not UTF-8. Written raw,
    // the first two would split the row into more columns and lines.
    stats::Summary s = summary_of(By::path, {{FSE_DELETE, "/w/t\tab\nnl\x1b[31m\xff"}});
    // Set by hand, as counting events does not touch it. The warning is a line of its own after
    // the counts and changes none of them.
    s.losses = 2;
    EXPECT_EQ(stats::text_table(s, 0), std::string(heading_path) +
                                           "1\t0\t0\t1\t0\t0\t0\t0\t0\t0\t0\t/w/t\\tab\\nnl\\x1b[31m\\xff\n"
                                           "# events: 1, paths: 1, shown: 1\n"
                                           "# Warning: the event queue overflowed 2 times: events were lost, "
                                           "these counts are only of what was reported\n");
    s.losses = 1;
    // The singular is checked together with its colon, so that "1 times: " would not match.
    EXPECT_NE(stats::text_table(s, 0).find("overflowed 1 time: "), std::string::npos);
}

TEST(Stats, JsonForm) {
    // The ten type counts without a total, which each use puts in front. The string one_delete
    // below has its total already inside.
    const std::string zeros =
        "\"create_file\":0,\"create_dir\":0,\"delete\":0,\"rename\":0,\"content_modified\":0,"
        "\"stat_changed\":0,\"open\":0,\"close\":0,\"close_writable\":0,\"unknown\":0";
    const std::string one_delete =
        "\"total\":1,\"create_file\":0,\"create_dir\":0,\"delete\":1,\"rename\":0,\"content_modified\":0,"
        "\"stat_changed\":0,\"open\":0,\"close\":0,\"close_writable\":0,\"unknown\":0";
    // The empty case shows that the members other and all are written even when they are zero. The
    // last case shows what a passed cap adds: the byte bound and which bound was hit. There
    // distinct is 1 although two directories had events, because it counts the names kept and "/e"
    // was not.
    struct Case {
        const char *what;
        std::vector<Ev> events;
        size_t cap;
        By by;
        std::string want;
    } cases[] = {
        {"empty",
         {},
         5,
         By::path,
         "{\"by\":\"path\",\"events\":0,\"distinct\":0,\"shown\":0,\"cap\":5,\"rows\":[],\"other\":{"
         "\"total\":0," +
             zeros + "},\"all\":{\"total\":0," + zeros + "},\"losses\":0}\n"},
        {"a name that is not UTF-8 keeps its bytes",
         {{FSE_DELETE, "/\"\xff"}},
         5,
         By::path,
         "{\"by\":\"path\",\"events\":1,\"distinct\":1,\"shown\":1,\"cap\":5,\"rows\":[{\"path\":\"/"
         "\\\"\xef\xbf\xbd\","
         "\"path_raw\":[47,34,255]," +
             one_delete + "}],\"other\":{\"total\":0," + zeros + "},\"all\":{" + one_delete +
             "},\"losses\":0}\n"},
        {"by directory, past the cap",
         {{FSE_DELETE, "/d/a"}, {FSE_DELETE, "/e/a"}},
         1,
         By::directory,
         "{\"by\":\"directory\",\"events\":2,\"distinct\":1,\"shown\":1,\"cap\":1,\"cap_bytes\":268435456,"
         "\"past_cap\":\"names\",\"rows\":[{\"path\":\"/"
         "d\"," +
             one_delete + "}],\"other\":{" + one_delete +
             "},\"all\":{\"total\":2,\"create_file\":0,\"create_dir\":0,\"delete\":2,\"rename\":0,"
             "\"content_modified\":0,\"stat_changed\":0,\"open\":0,\"close\":0,\"close_writable\":0,"
             "\"unknown\":0},\"losses\":0}\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The byte bound keeps its default, which is where the cap_bytes of the last case comes
        // from; only the cap on names varies here.
        const std::string got = stats::json_object(summary_of(c.by, c.events, c.cap), 0);
        EXPECT_EQ(got, c.want);
        EXPECT_TRUE(tst::valid_json(got));
    }
}

// The sink counts what it would have reported: the same filters run first,
// and nothing is written for the events it counts.
class StatsSink : public testing::Test {
protected:
    // The request is shared by the whole process. Left on, it would make the sink count the events
    // of later tests instead of writing them.
    void TearDown() override { stats_request() = StatsRequest{}; }

    // Runs events through the sink and returns the text table. The order is fixed: the request is
    // filled in, counting starts, the events go through, and then the table is written. Only two
    // fields of the request are set here, so a bound that a test put there before the call still
    // holds.
    static std::string table_after(FileMonitor &fm, By by, const std::vector<FileMonitorEvent> &events) {
        stats_request().on = true;
        stats_request().by = by;
        // Begins a new count: tests call this helper several times, and no table may hold rows
        // from an earlier call.
        stats_start();
        // Each event is copied, as the sink takes a pointer it may write through: under -f it
        // moves the file name.
        for (FileMonitorEvent ev : events) callback(&fm, &ev);
        char *buf = nullptr;
        size_t size = 0;
        FILE *out = open_memstream(&buf, &size);
        stats_write(out, false);
        // The buffer and its size are settled only once the stream is closed, so the string must
        // be made after this. The buffer then belongs to the caller, who frees it.
        fclose(out);
        std::string s(buf, size);
        free(buf);
        return s;
    }
};

TEST_F(StatsSink, FiltersApplyBeforeCounting) {
    auto ev = [](const char *file, int pid, const char *proc) {
        FileMonitorEvent e{};
        e.type = FSE_CONTENT_MODIFIED;
        e.file = file;
        e.pid = pid;
        e.proc = proc;
        return e;
    };
    // Each event is there to fail a different filter: the second by its pid, the third by the root
    // and the last by its process name. The first and fourth pass them all, as "vi" is also a part
    // of "vim".
    const std::vector<FileMonitorEvent> events = {
        ev("/w/a", 7, "vim"),  ev("/w/a", 8, "cat"),  ev("/x/a", 7, "vim"),
        ev("/w/d/b", 7, "vi"), ev("/w/b", 7, "bash"),
    };
    const std::string row_a = "1\t0\t0\t0\t0\t1\t0\t0\t0\t0\t0\t/w/a\n";
    // With only the root set, 4 of the 5 events count, and /w/a has 2 because vim and cat both
    // changed it. Adding the pid and the name leaves 2 events.
    struct Case {
        const char *what;
        int pid;
        const char *proc;
        bool fileonly;
        By by;
        std::string rows;
    } cases[] = {
        {"root only", 0, nullptr, false, By::path,
         "2\t0\t0\t0\t0\t2\t0\t0\t0\t0\t0\t/w/a\n1\t0\t0\t0\t0\t1\t0\t0\t0\t0\t0\t/w/b\n"
         "1\t0\t0\t0\t0\t1\t0\t0\t0\t0\t0\t/w/d/b\n# events: 4, paths: 3, shown: 3\n"},
        {"-p 7 -P vi", 7, "vi", false, By::path,
         row_a + "1\t0\t0\t0\t0\t1\t0\t0\t0\t0\t0\t/w/d/b\n# events: 2, paths: 2, shown: 2\n"},
        // -f: the names as reported; directories still from the full path.
        {"-f", 7, "vi", true, By::path,
         "1\t0\t0\t0\t0\t1\t0\t0\t0\t0\t0\ta\n1\t0\t0\t0\t0\t1\t0\t0\t0\t0\t0\tb\n"
         "# events: 2, paths: 2, shown: 2\n"},
        {"-f by directory", 7, "vi", true, By::directory,
         "1\t0\t0\t0\t0\t1\t0\t0\t0\t0\t0\t/w\n1\t0\t0\t0\t0\t1\t0\t0\t0\t0\t0\t/w/d\n"
         "# events: 2, directories: 2, shown: 2\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FileMonitor fm{};
        fm.root = "/w";
        fm.pid = c.pid;
        fm.proc = c.proc;
        fm.fileonly = c.fileonly;
        const std::string table = table_after(fm, c.by, events);
        // Cuts off the heading, whose last word depends on the grouping. The line of totals stays
        // in and is compared with the rows.
        EXPECT_EQ(table.substr(table.find('\n') + 1), c.rows);
    }
}

// With -f the names are short names, which may be anything: a file named
// "(other)", "\\(other)" or "\\\\(other)" makes a row of its own that never
// reads as the row of what went past the bound.
TEST_F(StatsSink, NoNameForgesTheOtherRow) {
    // Shortened by -f this is still 400 bytes, far more than the short names leave free.
    const std::string long_name = "/w/" + std::string(400, 'x');
    auto ev = [](const char *file) {
        FileMonitorEvent e{};
        e.type = FSE_DELETE;
        e.file = file;
        return e;
    };
    FileMonitor fm{};
    fm.root = "/w";
    fm.fileonly = true;
    // Room for the three short names, not for the long one.
    stats_request().max_bytes = 3 * (16 + stats::row_cost);
    // The three short names take 7, 8 and 9 bytes, which is 24 of the 48 allowed for names, and
    // all three rows. The long one then fills the bound, but the second "(other)" still counts in
    // its own row, as that name is already kept.
    const std::string table = table_after(fm, By::path,
                                          {ev("/w/(other)"), ev("/w/\\(other)"), ev("/w/d/\\\\(other)"),
                                           ev(long_name.c_str()), ev("/w/(other)")});
    // Escaping doubles each backslash of a name, so the file called \(other) prints with two of
    // them. A single backslash before the bracket can therefore only be the row of what went past
    // the bound.
    EXPECT_EQ(table.substr(table.find('\n') + 1),
              "2\t0\t0\t2\t0\t0\t0\t0\t0\t0\t0\t(other)\n"
              "1\t0\t0\t1\t0\t0\t0\t0\t0\t0\t0\t\\\\(other)\n"
              "1\t0\t0\t1\t0\t0\t0\t0\t0\t0\t0\t\\\\\\\\(other)\n"
              "1\t0\t0\t1\t0\t0\t0\t0\t0\t0\t0\t\\(other)\n"
              "# events: 5, paths: 3, shown: 3\n"
              "# past the cap of " +
                  std::to_string(3 * (16 + stats::row_cost)) +
                  " bytes kept for paths: 1 events of further ones counted as \\(other)\n");
}

// Under a backend that names each process for sure, the events by command
// (with its pids, the first 8 and how many more) and by cgroup follow the
// table; not known is a row of its own, never a name's. Without them, the
// summary is as it was.
TEST(Stats, ByCommandWithItsPidsAndByCgroup) {
    // The same workload as above, counted by path first. The actors are counted by separate calls,
    // so they add sections without changing this table.
    stats::Summary s(By::path);
    for (const Ev &e : workload) stats::count_event(s, e.type, e.path);
    // Both forms are saved before any actor is counted, so that the later output can be checked to
    // start with exactly this.
    const std::string before = stats::text_table(s, 0), json_before = stats::json_object(s, 0);
    EXPECT_EQ(before.find("# by"), std::string::npos);
    // Ten different pids under one command: the first 8 are listed and the other two only counted,
    // as "+2".
    for (int32_t pid = 100; pid < 110; ++pid) stats::count_actor(s, FSE_CREATE_FILE, pid, "sh", "/a");
    // A pid seen before raises the counts, to 11 in total, but not the number of pids, which stays
    // at ten.
    stats::count_actor(s, FSE_DELETE, 100, "sh", "/a");
    // The cgroup is null here and the command in the next call, so each section gets its own row
    // for what is not known. The control bytes in this command also show that these names are
    // escaped like paths.
    stats::count_actor(s, FSE_DELETE, 7, "\x1b[2J\n", nullptr);
    stats::count_actor(s, FSE_OPEN, 8, nullptr, "/b\xff");
    const std::string heading =
        "total\tcreate_file\tcreate_dir\tdelete\trename\tcontent_modified\tstat_changed\topen\tclose\t"
        "close_writable\tunknown\t";
    EXPECT_EQ(stats::text_table(s, 0),
              before + "# by command\n" + heading + "command\tpids\n" +
                  "11\t10\t0\t1\t0\t0\t0\t0\t0\t0\t0\tsh\t100,101,102,103,104,105,106,107,+2\n"
                  "1\t0\t0\t1\t0\t0\t0\t0\t0\t0\t0\t\\x1b[2J\\n\t7\n"
                  "1\t0\t0\t0\t0\t0\t0\t1\t0\t0\t0\t\\(unknown)\t8\n"
                  "# by cgroup\n" +
                  heading + "cgroup\n" +
                  "11\t10\t0\t1\t0\t0\t0\t0\t0\t0\t0\t/a\n"
                  "1\t0\t0\t0\t0\t0\t0\t1\t0\t0\t0\t/b\\xff\n"
                  "1\t0\t0\t1\t0\t0\t0\t0\t0\t0\t0\t\\(unknown)\n");
    // The top applies to each section by itself, so one command and one cgroup are left, and the
    // arrays close right after them.
    const std::string json = stats::json_object(s, 1);
    EXPECT_TRUE(tst::valid_json(json)) << json;
    const std::string counts =
        ",\"total\":11,\"create_file\":10,\"create_dir\":0,\"delete\":1,\"rename\":0,"
        "\"content_modified\":0,\"stat_changed\":0,\"open\":0,\"close\":0,"
        "\"close_writable\":0,\"unknown\":0}]";
    EXPECT_NE(json.find(",\"commands\":[{\"command\":\"sh\",\"pids\":[100,101,102,103,104,105,106,107],"
                        "\"pids_more\":2" +
                        counts + ",\"cgroups\":[{\"cgroup\":\"/a\"" + counts + "}\n"),
              std::string::npos)
        << json;
    const std::string json_all = stats::json_object(s, 0);
    // The last two bytes, the closing brace and the newline, are left out of the comparison,
    // because the new members go in just before them.
    EXPECT_EQ(json_all.substr(0, json_before.size() - 2), json_before.substr(0, json_before.size() - 2));
}

// --kind: the reads and the changes of attributes that FSE_STAT_CHANGED
// holds together, counted apart after the columns (an event that was both
// counts in both), in the text and in the JSON form; without it the table
// is as it always was.
TEST(Stats, KindDetailsApartFromStatChanged) {
    // Three events share the stat_changed column but differ in their kind: two reads and one
    // change of attributes. The directory flag given with the last of them adds to neither count,
    // and nor does the kind of the open event or a kind of 0.
    stats::Summary s(By::path);
    stats::count_event(s, FSE_STAT_CHANGED, "/w/a", FSK_ACCESS);
    stats::count_event(s, FSE_STAT_CHANGED, "/w/a", FSK_ACCESS);
    stats::count_event(s, FSE_STAT_CHANGED, "/w/a", FSK_ATTRIB | FSK_ISDIR);
    stats::count_event(s, FSE_OPEN, "/w/a", FSK_OPEN);
    stats::count_event(s, FSE_CREATE_FILE, "/w/b", 0);
    const std::string plain = std::string(heading_path) +
                              "4\t0\t0\t0\t0\t0\t3\t1\t0\t0\t0\t/w/a\n"
                              "1\t1\t0\t0\t0\t0\t0\t0\t0\t0\t0\t/w/b\n"
                              "# events: 5, paths: 2, shown: 2\n";
    EXPECT_EQ(stats::text_table(s, 0), plain);
    // The switch governs only what is printed. The details were counted while it was still off, so
    // the table below can show 2 and 1 without counting again.
    s.details = true;
    EXPECT_EQ(stats::text_table(s, 0),
              "total\tcreate_file\tcreate_dir\tdelete\trename\tcontent_modified\tstat_changed\topen\tclose\t"
              "close_writable\tunknown\taccess\tattrib\tpath\n"
              "4\t0\t0\t0\t0\t0\t3\t1\t0\t0\t0\t2\t1\t/w/a\n"
              "1\t1\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t0\t/w/b\n"
              "# events: 5, paths: 2, shown: 2\n");
    // A top of 1 leaves the row of /w/a, where the two details come last, after unknown.
    const std::string json = stats::json_object(s, 1);
    EXPECT_NE(json.find("\"stat_changed\":3,\"open\":1,\"close\":0,\"close_writable\":0,\"unknown\":0,"
                        "\"access\":2,\"attrib\":1}"),
              std::string::npos)
        << json;
}

// On a terminal each column is as wide as its widest cell (the count of all
// is the widest number), numbers to the right, the name after one space.
TEST(Stats, AlignedLayoutLinesUp) {
    stats::Summary s(By::path);
    // Enough events to make the number wider than its heading: 12345 has five digits and "open"
    // four letters, so that column grows by one and its heading moves right.
    for (int i = 0; i < 12345; ++i) stats::count_event(s, FSE_OPEN, "/w/busy", FSK_OPEN);
    // This name holds a space. It cannot be taken for a new column because the name is the last
    // thing on its line.
    stats::count_event(s, FSE_DELETE, "/w/x y", FSK_DELETE);
    std::string out;
    // The table arrives in pieces, which are joined here. The layout is asked for by name, while
    // text_table gives the form with tabs that the other tests compare.
    stats::write_text_table(
        s, 0, [&out](std::string_view p) { out += p; }, stats::Layout::aligned);
    EXPECT_EQ(out,
              "total create_file create_dir delete rename content_modified stat_changed  open close "
              "close_writable unknown path\n"
              "12345           0          0      0      0                0            0 12345     0 "
              "             0       0 /w/busy\n"
              "    1           0          0      1      0                0            0     0     0 "
              "             0       0 /w/x y\n"
              "# events: 12346, paths: 2, shown: 2\n");
}

}  // namespace
