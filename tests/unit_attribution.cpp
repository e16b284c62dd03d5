// Owner and process attribution: the owner of an event's directory, the
// process found for that owner, and the cache of those answers.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "backend/inotify/attribution.h"
#include "child_process.h"
#include "temp_dir.h"
#include "trawlet.h"

namespace {

namespace fs = std::filesystem;

using tst::ChildProcess;
using tst::TempDir;

// An event whose attribution fields hold marks, to see what is written.
FileMonitorEvent marked() {
    FileMonitorEvent ev{};
    ev.uid = ev.gid = ev.pid = -9;
    ev.proc = "untouched";
    return ev;
}

class Attribution : public testing::Test {
protected:
    // Planted answers name processes that do not exist: trusted for good,
    // unless a test says otherwise.
    void SetUp() override {
        clear_uidcache();
        set_uidcache_recheck(INT64_MAX);
    }
    void TearDown() override {
        clear_uidcache();
        set_uidcache_recheck(-1);
    }
};

TEST_F(Attribution, OwnerOfTheDirectory) {
    TempDir t;
    ASSERT_EQ(mkdir((t / "owned").c_str(), 0755), 0);
    ASSERT_EQ(chown((t / "owned").c_str(), 4242, 4343), 0);
    // The file itself need not exist (deleted, moved away): only its
    // directory is examined.
    FileMonitorEvent ev = marked();
    EXPECT_TRUE(uidofpath((t / "owned/missing-file").c_str(), &ev));
    EXPECT_EQ(ev.uid, 4242);
    EXPECT_EQ(ev.gid, 4343);
    EXPECT_EQ(ev.pid, -9);
    EXPECT_STREQ(ev.proc, "untouched");
}

TEST_F(Attribution, BareNameAndTopLevelName) {
    struct stat dot {
    }, root{};
    ASSERT_EQ(stat(".", &dot), 0);
    ASSERT_EQ(stat("/", &root), 0);
    FileMonitorEvent ev = marked();
    EXPECT_TRUE(uidofpath("bare-name", &ev));
    EXPECT_EQ(ev.uid, static_cast<int>(dot.st_uid));
    EXPECT_EQ(ev.gid, static_cast<int>(dot.st_gid));

    TempDir t;
    ASSERT_EQ(chown(t.path().c_str(), 4242, 4343), 0);
    const fs::path cwd = fs::current_path();
    fs::current_path(t.path());
    ev = marked();
    const bool r = uidofpath("bare-name", &ev);
    fs::current_path(cwd);
    EXPECT_TRUE(r);
    EXPECT_EQ(ev.uid, 4242);
    EXPECT_EQ(ev.gid, 4343);

    ev = marked();
    EXPECT_TRUE(uidofpath("/top-level-name", &ev));
    EXPECT_EQ(ev.uid, static_cast<int>(root.st_uid));
    EXPECT_EQ(ev.gid, static_cast<int>(root.st_gid));
}

TEST_F(Attribution, NoDirectoryLeavesTheEventUntouched) {
    for (const char *path : {"/no/such/dir/f", "", static_cast<const char *>(nullptr)}) {
        FileMonitorEvent ev = marked();
        EXPECT_FALSE(uidofpath(path, &ev)) << (path ? path : "null");
        EXPECT_EQ(ev.uid, -9);
        EXPECT_EQ(ev.gid, -9);
    }
}

TEST_F(Attribution, RootGetsNoProcess) {
    ASSERT_TRUE(add_uidcache(0, 1, "init"));  // not even from the cache
    FileMonitorEvent ev = marked();
    testing::internal::CaptureStderr();
    EXPECT_EQ(pidofuid(0, &ev), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(ev.pid, -9);
    EXPECT_STREQ(ev.proc, "untouched");
}

TEST_F(Attribution, CacheAnswersWithoutASearch) {
    char name[] = "cached-name";
    ASSERT_TRUE(add_uidcache(4242, 777, name));
    ASSERT_TRUE(add_uidcache(4243, 778, "other"));
    name[0] = 'X';  // the cache keeps a copy of its own
    FileMonitorEvent ev = marked();
    testing::internal::CaptureStderr();
    EXPECT_EQ(pidofuid(4242, &ev), 777);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "");
    EXPECT_EQ(ev.pid, 777);
    EXPECT_STREQ(ev.proc, "cached-name");
    EXPECT_EQ(ev.uid, -9);  // only pid and proc are written

    ev = marked();
    EXPECT_EQ(pidofuid(4243, &ev), 778);
    EXPECT_STREQ(ev.proc, "other");
}

TEST_F(Attribution, CacheHoldsOneEntryLessThanItsTable) {
    for (int i = 0; i < 1023; ++i) ASSERT_TRUE(add_uidcache(100000 + i, 1, "p")) << i;
    EXPECT_FALSE(add_uidcache(200000, 1, "p"));
    FileMonitorEvent ev = marked();
    EXPECT_EQ(pidofuid(100000 + 1022, &ev), 1);  // the last usable entry
    clear_uidcache();
    EXPECT_TRUE(add_uidcache(200000, 1, "p"));
}

// A uid that no process runs under: the whole of /proc is searched, nothing
// is found, printed or remembered.
TEST_F(Attribution, SearchWithoutAMatch) {
    FileMonitorEvent ev = marked();
    testing::internal::CaptureStderr();
    EXPECT_EQ(pidofuid(48611, &ev), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(ev.pid, -9);
    EXPECT_STREQ(ev.proc, "untouched");
}

// A child running under a uid of its own is found by the search, which
// prints its "STAT" line; the answer is then remembered, and checked again
// before each use: kept while the child runs, dropped once it has ended. A
// remembered process that is gone makes way without losing the entries
// after it.
TEST_F(Attribution, SearchFindsTheProcessOfTheUidAndRemembersIt) {
    constexpr int uid = 48613;
    ChildProcess probe("uid-probe", uid, uid);
    const pid_t child = probe.pid();

    set_uidcache_recheck(0);
    constexpr int gone_uid = 0x7ffffff0;
    ASSERT_TRUE(add_uidcache(gone_uid, 0x3ffffff0, "gone"));  // no such process
    FileMonitorEvent first = marked();
    testing::internal::CaptureStderr();
    const int found = pidofuid(uid, &first);
    const std::string err = testing::internal::GetCapturedStderr();

    FileMonitorEvent of_gone = marked();
    testing::internal::CaptureStderr();
    const int gone = pidofuid(gone_uid, &of_gone);
    testing::internal::GetCapturedStderr();

    FileMonitorEvent second = marked();
    testing::internal::CaptureStderr();
    const int again = pidofuid(uid, &second);
    const std::string err2 = testing::internal::GetCapturedStderr();

    probe.end();

    EXPECT_EQ(found, child);
    EXPECT_EQ(first.pid, child);
    ASSERT_NE(first.proc, nullptr);
    EXPECT_STREQ(first.proc, "uid-probe");
    EXPECT_EQ(err, "STAT " + std::to_string(uid) + " /proc/" + std::to_string(child) + "/task\n");

    EXPECT_EQ(gone, 0);
    EXPECT_EQ(of_gone.pid, -9);
    EXPECT_EQ(again, child);
    EXPECT_EQ(second.pid, child);
    ASSERT_NE(second.proc, nullptr);
    EXPECT_STREQ(second.proc, "uid-probe");
    EXPECT_EQ(err2, "");

    // Once it has ended it is named no more: checked again, it is gone, and
    // a new search finds nobody.
    FileMonitorEvent third = marked();
    EXPECT_EQ(pidofuid(uid, &third), 0);
    EXPECT_EQ(third.pid, -9);
    EXPECT_STREQ(third.proc, "untouched");
}

}  // namespace
