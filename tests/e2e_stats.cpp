// End-to-end tests of --stats: the real binary counts a scripted workload
// instead of reporting it, and writes its table (or one JSON object) however
// the run ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "envelope_records.h"
#include "json_check.h"
#include "monitor_helpers.h"
#include "run.h"
#include "schema_check.h"

using namespace e2e;

namespace {

using tst::valid_json;

const std::string heading =
    "total\tcreate_file\tcreate_dir\tdelete\trename\tcontent_modified\tstat_changed\topen\tclose\t"
    "close_writable\tunknown\t";

// What the workload below makes of each path: a file written, renamed and
// deleted under its new name, a file written in sub, a directory made there.
std::string path_rows(const std::string &d) {
    return "5\t1\t0\t0\t1\t1\t0\t1\t0\t1\t0\t" + d + "/a\n" +      //
           "4\t1\t0\t0\t0\t1\t0\t1\t0\t1\t0\t" + d + "/sub/b\n" +  //
           "1\t0\t0\t1\t0\t0\t0\t0\t0\t0\t0\t" + d + "/c\n" +      //
           "1\t0\t1\t0\t0\t0\t0\t0\t0\t0\t0\t" + d + "/sub/d\n";
}

// Starts a monitor with args on dir (which holds sub), runs the workload and
// waits until all of it has been handled.
void run_workload(Monitor &m, const TempDir &dir) {
    ASSERT_TRUE(ready(m, 2));
    write_file(dir / "a", "x");
    write_file(dir / "sub/b", "y");
    ASSERT_EQ(rename((dir / "a").c_str(), (dir / "c").c_str()), 0);
    ASSERT_EQ(unlink((dir / "c").c_str()), 0);
    ASSERT_EQ(mkdir((dir / "sub/d").c_str(), 0755), 0);
    ASSERT_TRUE(ready(m, 3));
    ASSERT_TRUE(m.wait_idle());
}

std::string counts_json(uint64_t total, const std::vector<uint64_t> &by_type) {
    static const char *const names[] = {"create_file",      "create_dir",   "delete", "rename",
                                        "content_modified", "stat_changed", "open",   "close",
                                        "close_writable",   "unknown"};
    std::string s = "\"total\":" + std::to_string(total);
    for (size_t i = 0; i < by_type.size(); ++i)
        s += ",\"" + std::string(names[i]) + "\":" + std::to_string(by_type[i]);
    return s;
}

}  // namespace

TEST(StatsRun, RefusedCommandLines) {
    TempDir dir;
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--stats=files", dir.path()}, "Invalid --stats kind: files (paths or dirs)\n"},
        {{"--stats=\x1b[2J", dir.path()}, "Invalid --stats kind: \\x1b[2J (paths or dirs)\n"},
        {{"--stats", "--stats-top=x", dir.path()}, "Invalid --stats-top: x\n"},
        {{"--stats", "--stats-top=-1", dir.path()}, "Invalid --stats-top: -1\n"},
        {{"--stats-top=5", dir.path()}, "--stats-top requires --stats\n"},
        {{"--stats", "--stats-max-bytes=1k", dir.path()}, "Invalid --stats-max-bytes: 1k\n"},
        {{"--stats", "--stats-max-bytes=-1", dir.path()}, "Invalid --stats-max-bytes: -1\n"},
        {{"--stats-max-bytes=5", dir.path()}, "--stats-max-bytes requires --stats\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        const Outcome o = run(c.args);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, c.err);
    }
}

// No event line, then the table: exact counts of the workload, busiest first.
TEST(StatsRun, ScriptedWorkloadCountedPerPath) {
    TempDir dir;
    make_dirs(dir / "sub");
    Monitor m({"--stats", dir.path()});
    run_workload(m, dir);
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, heading + "path\n" + path_rows(dir.path()) + "# events: 11, paths: 4, shown: 4\n");
}

TEST(StatsRun, PerDirectoryAsOneJsonObject) {
    TempDir dir;
    make_dirs(dir / "sub");
    Monitor m({"-J", "--stats=dirs", "--stats-top=1", dir.path()});
    run_workload(m, dir);
    const Outcome o = m.stop(SIGTERM);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(
        o.out,
        "{\"by\":\"directory\",\"events\":11,\"distinct\":2,\"shown\":1,\"cap\":1000000,\"rows\":[" +
            ("{\"path\":\"" + dir.path() + "\"," + counts_json(6, {1, 0, 1, 1, 1, 0, 1, 0, 1, 0}) + "}") +
            "],\"other\":{" + counts_json(0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}) + "},\"all\":{" +
            counts_json(11, {2, 1, 1, 1, 2, 0, 2, 0, 2, 0}) + "},\"losses\":0}\n");
    EXPECT_TRUE(valid_json(o.out));
}

// Every end writes the table: the alarm, and a root that is gone; a JSON
// array's brackets give way to the one object; a filter keeps its events
// out of the counts.
TEST(StatsRun, EveryEndWritesTheTable) {
    {
        TempDir dir;
        const Outcome o = run({"--stats", "-a", "1", dir.path()});
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.out, heading + "path\n# events: 0, paths: 0, shown: 0\n");
    }
    {
        TempDir dir;
        make_dirs(dir / "root");
        Monitor m({"--stats", "-j", dir / "root"});
        ASSERT_TRUE(started(m, 1));  // a root gone before its listing fails the start
        write_file(dir / "root/f", "x");
        ASSERT_EQ(unlink((dir / "root/f").c_str()), 0);
        ASSERT_EQ(rmdir((dir / "root").c_str()), 0);

        const Outcome o = m.stop(0);  // it ends by itself
        EXPECT_EQ(o.status, 0);
        ASSERT_EQ(o.out.rfind("{\"by\":\"path\",\"events\":", 0), 0u) << o.out;
        EXPECT_NE(o.out.find("{\"path\":\"" + (dir / "root/f") + "\"," +
                             counts_json(5, {1, 0, 1, 0, 1, 0, 1, 0, 1, 0}) + "}"),
                  std::string::npos)
            << o.out;
        EXPECT_TRUE(valid_json(o.out));
    }
    {
        // No event of the inotify backend names process 1.
        TempDir dir;
        Monitor m({"--stats", "-p", "1", dir.path()});
        ASSERT_TRUE(ready(m, 1));
        write_file(dir / "f", "x");
        ASSERT_TRUE(m.wait_idle());
        EXPECT_EQ(m.stop(SIGHUP).out, heading + "path\n# events: 0, paths: 0, shown: 0\n");
    }
}

// The bytes kept for names, not only their number, bound the table: with
// room for one long path, the others count as the other row, and the note
// says which bound was reached. With -f the names are short names: a file
// named "(other)" makes a row that is not the other row.
TEST(StatsRun, TheByteBoundAndAnOtherRowNoNameForges) {
    const std::string written = "4\t1\t0\t0\t0\t1\t0\t1\t0\t1\t0\t";  // one file written
    struct Case {
        const char *what;
        std::vector<std::string> names;
        bool fileonly;
    } cases[] = {
        {"long paths", {std::string(200, 'a'), std::string(200, 'b'), std::string(200, 'c')}, false},
        {"-f and a file named (other)", {"(other)", "later"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string first = c.fileonly ? c.names[0] : dir / c.names[0];
        const std::string room = std::to_string(first.size() + 224);
        std::vector<std::string> args = {"--stats", "--stats-max-bytes=" + room, dir.path()};
        if (c.fileonly) args.insert(args.begin(), "-f");
        Monitor m(args);
        ASSERT_TRUE(ready(m, 1));
        for (const std::string &n : c.names) write_file(dir / n, "x");
        ASSERT_TRUE(m.wait_idle());
        const Outcome o = m.stop(SIGINT);
        EXPECT_EQ(o.status, 0);
        const std::string k = std::to_string(c.names.size() - 1);
        const std::string events = std::to_string(4 * (c.names.size() - 1));
        EXPECT_EQ(o.out, heading + "path\n" + written + first + "\n" + events + "\t" + k + "\t0\t0\t0\t" + k +
                             "\t0\t" + k + "\t0\t" + k + "\t0\t\\(other)\n# events: " +
                             std::to_string(4 * c.names.size()) + ", paths: 1, shown: 1\n# past the cap of " +
                             room + " bytes kept for paths: " + events +
                             " events of further ones counted as \\(other)\n")
            << o.out;
    }
}

// Under --envelope the table is a record of its own, TRAWLET_STATS, right
// before TRAWLET_STOP, numbered with the others and valid against the
// schema, also once a bound was reached.
TEST(StatsRun, UnderEnvelopeTheTableIsARecordBeforeTheStop) {
    for (const char *bytes : {"268435456", "300"}) {
        SCOPED_TRACE(bytes);
        TempDir dir, keepdir;
        make_dirs(dir / "sub");
        Monitor m({"--envelope", "--stats", std::string("--stats-max-bytes=") + bytes, dir.path()});
        run_workload(m, dir);
        const Outcome o = m.stop(SIGINT);
        EXPECT_EQ(o.status, 0);
        const std::vector<Record> all = records(o.out);
        ASSERT_TRUE(one_run_without_gaps(all)) << o.out;
        ASSERT_EQ(all.size(), 4u) << o.out;
        EXPECT_EQ(all[1].type, "TRAWLET_READY");
        EXPECT_EQ(all[2].type, "TRAWLET_STATS");
        EXPECT_EQ(all[2].text("events"), "11") << all[2].line;
        const bool capped = std::string(bytes) == "300";
        EXPECT_EQ(all[2].text("distinct"), capped ? "1" : "4") << all[2].line;
        EXPECT_EQ(all[2].text("past_cap"), capped ? "bytes" : "") << all[2].line;
        EXPECT_EQ(all[3].text("reported"), "11");
        EXPECT_TRUE(valid_json(all[2].line));

        const std::string missing = schema_validator_missing();
        if (!missing.empty()) GTEST_SKIP() << "records not checked against the schema: " << missing;
        write_file(keepdir / "run.json", o.out);
        EXPECT_TRUE(valid_records({keepdir / "run.json"}));
        // The schema refuses a table that is not one: a check that passes
        // anything would prove nothing.
        const std::vector<std::pair<std::string, std::string>> breaks = {
            {"\"by\":\"path\"", "\"by\":\"file\""},
            {"\"losses\":0", "\"losses\":-1"},
            {"\"cap\":1000000,", ""},
            {"\"other\":{\"total\":", "\"other\":{\"extra\":1,\"total\":"},
            {"\"rows\":[{\"path\":", "\"rows\":[{\"extra\":1,\"path\":"},
            {",\"unknown\":0}", "}"},
        };
        for (const auto &[from, to] : breaks) {
            std::string bad = all[2].line;
            ASSERT_NE(bad.find(from), std::string::npos) << from;
            bad.replace(bad.find(from), from.size(), to);
            write_file(keepdir / "bad.json", bad + "\n");
            EXPECT_FALSE(valid_records({keepdir / "bad.json"})) << bad;
        }
    }
}
