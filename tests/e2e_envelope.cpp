// End-to-end tests of --envelope: every record of a run numbered without a
// gap, the lifecycle records around the events, a directory that cannot be
// watched told as a record, and every record valid against the schema.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "envelope_records.h"
#include "json_check.h"
#include "monitor_helpers.h"
#include "run.h"
#include "schema_check.h"

using namespace e2e;

namespace {

std::string host() {
    char name[256] = {};
    gethostname(name, sizeof name - 1);
    return name;
}

// A run's output, kept in a file for the validator.
std::string keep(const TempDir &dir, const std::string &name, const std::string &out) {
    const std::string path = dir / name;
    write_file(path, out);
    return path;
}

}  // namespace

// A run with files made, renamed and deleted and a directory made: START,
// READY with the watches, every event with the envelope, STOP with the
// counts; numbered 1, 2, 3 ... without a gap.
TEST(Envelope, OneSequenceFromStartToStop) {
    TempDir dir, keepdir;
    make_dirs(dir / "a/b");
    Monitor m({"--envelope", "-j", dir.path()});
    ASSERT_TRUE(m.wait_out("\"type\":\"TRAWLET_READY\"")) << m.err();
    write_file(dir / "f", "x");
    ASSERT_EQ(rename((dir / "f").c_str(), (dir / "a/g").c_str()), 0);
    make_dirs(dir / "c");
    ASSERT_TRUE(ready(m, 4));
    write_file(dir / "c/h", "x");
    ASSERT_EQ(unlink((dir / "a/g").c_str()), 0);
    ASSERT_TRUE(m.wait_idle());
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");

    const std::vector<Record> all = records(o.out);
    ASSERT_TRUE(one_run_without_gaps(all)) << o.out;
    for (const Record &r : all) {
        EXPECT_TRUE(tst::valid_json(r.line));
        EXPECT_EQ(r.text("host"), host());
        EXPECT_EQ(r.text("backend"), "inotify");
        EXPECT_EQ(r.text("run").size(), 32u);
    }
    const Record &start = all[0];
    EXPECT_EQ(start.text("root"), dir.path());
    EXPECT_EQ(start.text("pid"), std::to_string(m.pid()));
    EXPECT_NE(start.line.find("\"options\":[\"--envelope\",\"-j\",\"" + dir.path() + "\"]"),
              std::string::npos)
        << start.line;
    ASSERT_EQ(all[1].type, "TRAWLET_READY");
    EXPECT_EQ(all[1].text("watches"), "3");

    // The events, each with the owner: this process's, 0 for root included.
    const std::vector<std::string> types = {"FSE_CREATE_FILE",    "FSE_OPEN",   "FSE_CONTENT_MODIFIED",
                                            "FSE_CLOSE_WRITABLE", "FSE_RENAME", "FSE_CREATE_DIR",
                                            "FSE_CREATE_FILE",    "FSE_OPEN",   "FSE_CONTENT_MODIFIED",
                                            "FSE_CLOSE_WRITABLE", "FSE_DELETE"};
    ASSERT_EQ(all.size(), types.size() + 3) << o.out;
    for (size_t i = 0; i < types.size(); ++i) {
        const Record &e = all[i + 2];
        EXPECT_EQ(e.type, types[i]) << e.line;
        EXPECT_EQ(e.text("uid"), std::to_string(geteuid())) << e.line;
        EXPECT_EQ(e.text("gid"), std::to_string(getegid())) << e.line;
        EXPECT_EQ(e.line.find("{\"filename\":\""), 0u) << e.line;
        EXPECT_TRUE(e.has("ts")) << e.line;
    }
    const Record &stop = all.back();
    EXPECT_EQ(stop.text("reason"), "SIGINT");
    EXPECT_EQ(stop.text("seen"), std::to_string(types.size()));
    EXPECT_EQ(stop.text("reported"), std::to_string(types.size()));
    EXPECT_EQ(stop.text("lost"), "0");

    const std::string missing = schema_validator_missing();
    if (!missing.empty()) GTEST_SKIP() << "records not checked against the schema: " << missing;
    EXPECT_TRUE(valid_records({keep(keepdir, "run.json", o.out)}));
}

// Filtered events are seen, not reported, and take no number; -a and a root
// that goes are told as the reason of the stop.
TEST(Envelope, FilteredEventsTakeNoNumberAndTheStopSaysWhy) {
    TempDir top;
    const std::string dir = top / "w";
    make_dirs(dir);
    Monitor m({"--envelope", "-e", "delete", "--exclude", "skip", dir});
    ASSERT_TRUE(m.wait_out("\"type\":\"TRAWLET_READY\""));
    for (const char *f : {"skip1", "keep1"}) {
        write_file(dir + "/" + f, "x");
        ASSERT_EQ(unlink((dir + "/" + f).c_str()), 0);
    }
    ASSERT_TRUE(m.wait_out("keep1\""));
    ASSERT_EQ(rmdir(dir.c_str()), 0);
    const Outcome o = m.stop(0);
    EXPECT_EQ(o.err, "Warning: the watched path is gone\n");
    const std::vector<Record> all = records(o.out);
    ASSERT_TRUE(one_run_without_gaps(all)) << o.out;
    ASSERT_EQ(all.size(), 4u) << o.out;
    EXPECT_EQ(all[2].type, "FSE_DELETE");
    EXPECT_EQ(all[2].text("filename"), dir + "/keep1");
    EXPECT_EQ(all[3].text("reason"), "root_gone");
    // Seen: the creation and deletion of each file (the kernel was not asked
    // for opens, writes and closes) and the root's deletion, which names no
    // path in the tree.
    EXPECT_EQ(all[3].text("seen"), "5") << all[3].line;
    EXPECT_EQ(all[3].text("reported"), "1");

    const Outcome alarm = run({"--envelope", "-a", "1", top.path()});
    const std::vector<Record> timed = records(alarm.out);
    ASSERT_TRUE(one_run_without_gaps(timed)) << alarm.out;
    EXPECT_EQ(timed.back().text("reason"), "alarm");
}

// A directory the monitor's user cannot list: said on standard error and as
// a record, before the run is ready; what can be watched is.
TEST(Envelope, AnUnwatchableDirectoryIsARecord) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the monitor as another user";
    TempDir dir, keepdir;
    chmod(dir.path().c_str(), 0755);
    make_dirs(dir / "open");
    make_dirs(dir / "locked/inside");
    chmod((dir / "locked").c_str(), 0700);
    Monitor m({"--envelope", dir.path()}, RunAs{65534, 65534});
    ASSERT_TRUE(m.wait_out("\"type\":\"TRAWLET_READY\"")) << m.err();
    const Outcome o = m.stop(SIGTERM);
    EXPECT_EQ(o.err, "Warning: cannot watch " + (dir / "locked") + ": Permission denied\n");
    const std::vector<Record> all = records(o.out);
    ASSERT_TRUE(one_run_without_gaps(all)) << o.out;
    ASSERT_EQ(all.size(), 4u) << o.out;
    EXPECT_EQ(all[1].type, "TRAWLET_UNWATCHED");
    EXPECT_EQ(all[1].text("path"), dir / "locked");
    EXPECT_EQ(all[1].text("reason"), "Permission denied");
    EXPECT_EQ(all[1].text("errno"), "13");
    EXPECT_EQ(all[2].type, "TRAWLET_READY");
    EXPECT_EQ(all[2].text("watches"), "2");
    EXPECT_EQ(all[3].text("reason"), "SIGTERM");

    const std::string missing = schema_validator_missing();
    if (!missing.empty()) GTEST_SKIP() << "records not checked against the schema: " << missing;
    EXPECT_TRUE(valid_records({keep(keepdir, "unwatched.json", o.out)}));
}

// An argument that is not well-formed UTF-8 (here the path operand) shows
// as U+FFFD in the start record's options, and its bytes are given besides,
// every argument at the same index in options_raw: the record still
// validates.
TEST(Envelope, ArgumentsThatAreNotUtf8KeepTheirBytes) {
    TempDir top, keepdir;
    const std::string root = top / "d\xff";
    make_dirs(root);
    Monitor m({"--envelope", "-a", "1", root});
    const Outcome o = m.stop(0, 20s);
    EXPECT_EQ(o.status, 0);
    const std::vector<Record> all = records(o.out);
    ASSERT_FALSE(all.empty()) << o.out;
    const std::string shown = root.substr(0, root.size() - 1) + "\xef\xbf\xbd";
    std::string bytes;
    for (const unsigned char ch : root) {
        if (!bytes.empty()) bytes += ',';
        bytes += std::to_string(ch);
    }
    EXPECT_NE(all[0].line.find("\"options\":[\"--envelope\",\"-a\",\"1\",\"" + shown +
                               "\"],\"options_raw\":[[45,45,101,110,118,101,108,111,112,101],[45,97],[49],[" +
                               bytes + "]]"),
              std::string::npos)
        << all[0].line;

    const std::string missing = schema_validator_missing();
    if (!missing.empty()) GTEST_SKIP() << "records not checked against the schema: " << missing;
    EXPECT_TRUE(valid_records({keep(keepdir, "raw.json", o.out)}));
    // A raw member that is no list of bytes is refused.
    std::string bad = all[0].line;
    bad.replace(bad.find("[49]"), 4, "[\"1\"]");
    EXPECT_FALSE(valid_records({keep(keepdir, "bad.json", bad + "\n")})) << bad;
}

// With fanotify: READY without a count of watches (one mark holds the whole
// filesystem), and each event with the file's own owner.
TEST(Envelope, FanotifyRecords) {
    if (geteuid() != 0) GTEST_SKIP() << "fanotify needs root";
    TempDir dir, keepdir;
    Monitor m({"--envelope", "-B", "fanotify", dir.path()});
    if (!m.wait_out("\"type\":\"TRAWLET_READY\"", 5s))
        GTEST_SKIP() << "fanotify cannot start here: " << m.err();
    write_file(dir / "f", "x");
    ASSERT_TRUE(m.wait_out("\"FSE_CLOSE_WRITABLE\""));
    const Outcome o = m.stop(SIGINT);
    const std::vector<Record> all = records(o.out);
    ASSERT_TRUE(one_run_without_gaps(all)) << o.out;
    EXPECT_FALSE(all[1].has("watches")) << all[1].line;
    for (const Record &r : all) {
        EXPECT_EQ(r.text("backend"), "fanotify");
        if (r.type.rfind("FSE_", 0) == 0) {
            EXPECT_EQ(r.text("uid"), "0") << r.line;
        }
    }
    const std::string missing = schema_validator_missing();
    if (!missing.empty()) GTEST_SKIP() << "records not checked against the schema: " << missing;
    EXPECT_TRUE(valid_records({keep(keepdir, "fanotify.json", o.out)}));
}

// The validator itself refuses what breaks the schema: a check that could
// pass anything would prove nothing.
TEST(Envelope, TheSchemaRefusesBrokenRecords) {
    const std::string missing = schema_validator_missing();
    if (!missing.empty()) GTEST_SKIP() << missing;
    TempDir dir;
    const std::string good =
        R"({"filename":"/w/a","ts":"2026-12-19T01:02:03.456789Z","v":3,"seq":3,"host":"h",)"
        R"("run":"0123456789abcdef0123456789abcdef","backend":"inotify","uid":0,"gid":0,)"
        R"("pid_from":"none","kind":"delete",)"
        R"("prev":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef","type":"FSE_DELETE"})";
    ASSERT_TRUE(valid_records({keep(dir, "good.json", good + "\n")}));
    const std::vector<std::pair<std::string, std::string>> breaks = {
        {"\"seq\":3", "\"seq\":0"},
        {"\"v\":3", "\"v\":2"},
        {".456789Z", ".456Z"},
        {"\"FSE_DELETE\"", "\"FSE_GONE\""},
        {"\"uid\":0,\"gid\":0,", "\"uid\":0,"},
        {"\"host\":\"h\",", ""},
        {"\"pid_from\":\"none\",", ""},
        {"\"pid_from\":\"none\"", "\"pid_from\":\"owner\""},
        {"\"kind\":\"delete\",", ""},
        {"\"type\"", "\"extra\":1,\"type\""},
        {"0123456789abcdef0123456789abcdef", "0123"},
        {"\"prev\":\"0123456789abcdef", "\"prev\":\"0123456789ABCDEF"},
        {"\"prev\":\"0123456789abcdef0123456789abcdef", "\"prev\":\""},
        {",\"prev\":\"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\"", ""},
    };
    for (const auto &[from, to] : breaks) {
        std::string bad = good;
        bad.replace(bad.find(from), from.size(), to);
        EXPECT_FALSE(valid_records({keep(dir, "bad.json", bad + "\n")})) << bad;
    }
    // The direction and the mark: only on a rename, "oldfile" only with a
    // move in and never beside "newfile", and "place_known" only as false.
    const std::string moved =
        R"({"filename":"/w/a","ts":"2026-12-19T01:02:03.456789Z","v":3,"seq":3,"host":"h",)"
        R"("run":"0123456789abcdef0123456789abcdef","backend":"fanotify","oldfile":"/o/a","moved":"in",)"
        R"("place_known":false,"pid_from":"kernel","kind":"moved_from|moved_to","prev":"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",)"
        R"("type":"FSE_RENAME"})";
    ASSERT_TRUE(valid_records({keep(dir, "good.json", moved + "\n")}));
    const std::vector<std::pair<std::string, std::string>> moved_breaks = {
        {"\"FSE_RENAME\"", "\"FSE_DELETE\""},
        {"\"moved\":\"in\"", "\"moved\":\"out\""},
        {"\"moved\":\"in\"", "\"moved\":\"within\""},
        {"\"moved\":\"in\",", ""},
        {"\"oldfile\"", "\"newfile\""},
        {"\"oldfile\":\"/o/a\",", "\"oldfile\":\"/o/a\",\"newfile\":\"/o/b\","},
        {"\"place_known\":false", "\"place_known\":true"},
    };
    for (const auto &[from, to] : moved_breaks) {
        std::string bad = moved;
        bad.replace(bad.find(from), from.size(), to);
        EXPECT_FALSE(valid_records({keep(dir, "bad.json", bad + "\n")})) << bad;
    }
}
