// End-to-end tests of the recovery from a queue overflow, provoked for real: a
// monitor made with a tiny queue is stopped while a flood fills it, and the
// tree changes while its notifications are lost. The size of new queues is a
// kernel setting: these run alone, and put it back.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "log_reader.h"
#include "monitor_helpers.h"
#include "run.h"

using namespace e2e;
namespace fs = std::filesystem;

namespace {

// Directories of the tree at root, root included, links not followed.
size_t count_dirs(const std::string &root) {
    size_t n = 1;
    for (const fs::directory_entry &e : fs::recursive_directory_iterator(root))
        if (e.is_directory() && !e.is_symlink()) ++n;
    return n;
}

// The inotify descriptors process pid holds.
size_t inotify_fds(pid_t pid) {
    size_t n = 0;
    std::error_code ec;
    for (const fs::directory_entry &e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec))
        if (fs::read_symlink(e.path(), ec).string().find("inotify") != std::string::npos) ++n;
    return n;
}

// Queues at least n notifications that the monitor drops unreported: listings
// of two watched directories in turn, each one an access of the directory on
// its own watch and on its parent's (no two alike in a row, so none merge).
void flood_unreported(const std::string &a, const std::string &b, size_t n) {
    const int fa = open(a.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int fb = open(b.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fa, 0);
    ASSERT_GE(fb, 0);
    char buf[4096];
    for (size_t queued = 0; queued < n; queued += 4) {
        syscall(SYS_getdents64, fa, buf, sizeof buf);
        syscall(SYS_getdents64, fb, buf, sizeof buf);
    }
    close(fa);
    close(fb);
}

std::string rescanned(size_t dirs) {
    return "Warning: events were lost; the tree was rescanned (" + std::to_string(dirs) + " directories)\n";
}

std::string overflow_lines(int size, size_t dirs) {
    return "Warning: inotify event queue is full.\n"
           "Running: sysctl -w fs.inotify.max_queued_events=" +
           std::to_string(size) + "\n" + rescanned(dirs);
}

// Waits until the monitor's standard error holds text n times.
bool wait_err_count(Monitor &m, const std::string &text, size_t n) {
    for (int i = 0; i < 600 && count(m.err(), text) < n; ++i) m.settle(10ms, 50ms);
    return count(m.err(), text) >= n;
}

}  // namespace

// The first overflow loses the creation of a directory (with a file in it), a
// rename and a deletion; the rescan reports what changed, watches the new
// tree by its real paths, and the later overflows, each in the larger queue
// the one before asked for, leave one instance with one watch a directory.
TEST(MonitorOverflowRecovery, LostChangesAreFoundAndNothingLeaks) {
    SysctlGuard guard(max_queued_events);
    if (geteuid() != 0 || !guard.usable()) GTEST_SKIP() << "needs root to change " << max_queued_events;
    TempDir dir, stub;
    write_file(stub / "sysctl", "#!/bin/sh\necho ran >> '" + (stub / "ran") + "'\n");
    chmod((stub / "sysctl").c_str(), 0755);
    const char *path = getenv("PATH");
    for (const char *d : {"keep", "keep/deep", "old", "old/sub", "gone", "gone/inner"}) make_dirs(dir / d);
    write_file(dir / "old/sub/f", "x");

    // Counting lists the directories: done only where the monitor cannot see
    // it, before it starts and while it is stopped.
    const size_t at_start = count_dirs(dir.path());
    ASSERT_TRUE(guard.set("64"));
    Monitor m({"-n", dir.path()}, "", {"PATH=" + stub.path() + ":" + (path != nullptr ? path : "")});
    const bool started = m.wait_watches(at_start);
    // The queue's size is fixed when its instance is made: monitors started
    // from now on get the usual size.
    guard.restore();
    ASSERT_TRUE(started) << m.err();

    ASSERT_EQ(kill(m.pid(), SIGSTOP), 0);
    ASSERT_TRUE(wait_stopped(m.pid()));
    for (int i = 0; i < 200; ++i) write_file(dir / numbered("f", i), "x");
    make_dirs(dir / "new");
    write_file(dir / "new/inside", "x");
    ASSERT_EQ(rename((dir / "old").c_str(), (dir / "renamed").c_str()), 0);
    ASSERT_EQ(rmdir((dir / "gone/inner").c_str()), 0);
    ASSERT_EQ(rmdir((dir / "gone").c_str()), 0);
    const size_t dirs = count_dirs(dir.path());  // the top, keep, deep, renamed, its sub, new
    ASSERT_EQ(dirs, 6u);
    ASSERT_EQ(kill(m.pid(), SIGCONT), 0);

    ASSERT_TRUE(m.wait_err(rescanned(dirs))) << m.err();
    EXPECT_EQ(m.watches(), dirs);
    EXPECT_EQ(inotify_fds(m.pid()), 1u);
    write_file(dir / "new/later", "x");
    write_file(dir / "renamed/sub/later", "x");
    ASSERT_TRUE(m.wait_out(line("FSE_CLOSE_WRITABLE", dir / "renamed/sub/later"))) << m.out();

    // The new instance was made after the setting grew: more than the usual
    // queue holds fits in it (unless the usual one is too large to tell).
    const size_t usual = std::stoul(guard.saved());
    const bool probed = usual + 1000 < 65536;
    if (probed) {
        ASSERT_EQ(kill(m.pid(), SIGSTOP), 0);
        ASSERT_TRUE(wait_stopped(m.pid()));
        flood_unreported(dir / "keep", dir / "keep/deep", usual + 1000);
        ASSERT_EQ(kill(m.pid(), SIGCONT), 0);
        ASSERT_TRUE(m.wait_out(line("FSE_CLOSE", dir / "keep/deep"))) << m.err();
        EXPECT_EQ(count(m.err(), "queue is full"), 1u) << m.err();
    }

    // Each later queue is the size the overflow before it asked for.
    for (int k = 2; k <= 5; ++k) {
        SCOPED_TRACE(k);
        ASSERT_EQ(kill(m.pid(), SIGSTOP), 0);
        ASSERT_TRUE(wait_stopped(m.pid()));
        flood_unreported(dir / "keep", dir / "keep/deep", 65536 + 32768 * (k - 2) + 2000);
        ASSERT_EQ(kill(m.pid(), SIGCONT), 0);
        ASSERT_TRUE(wait_err_count(m, rescanned(dirs), static_cast<size_t>(k))) << m.err();
        EXPECT_EQ(m.watches(), dirs);
        EXPECT_EQ(inotify_fds(m.pid()), 1u);
    }
    write_file(dir / "new/last", "x");
    ASSERT_TRUE(m.wait_out(line("FSE_CLOSE_WRITABLE", dir / "new/last")));
    const Outcome o = m.stop(SIGINT);

    std::string err;
    for (int k = 1; k <= 5; ++k) err += overflow_lines(65536 + 32768 * (k - 1), dirs);
    EXPECT_EQ(o.err, err);
    EXPECT_FALSE(fs::exists(stub / "ran"));

    // What the first queue held of the flood, then the rescan's report, then
    // what came after it.
    std::vector<std::string> rest;
    for (const std::string &l : lines(o.out)) {
        const size_t at = l.find(dir / "f");
        if (at == std::string::npos || l.find('/', at + dir.path().size() + 1) != std::string::npos)
            rest.push_back(l + "\n");
    }
    const std::vector<std::string> deleted{
        line("FSE_DELETE", dir / "old/sub"), line("FSE_DELETE", dir / "old"),
        line("FSE_DELETE", dir / "gone/inner"), line("FSE_DELETE", dir / "gone")};
    std::vector<std::string> created{
        line("FSE_CREATE_DIR", dir / "new"), line("FSE_CREATE_FILE", dir / "new/inside"),
        line("FSE_CREATE_DIR", dir / "renamed"), line("FSE_CREATE_DIR", dir / "renamed/sub"),
        line("FSE_CREATE_FILE", dir / "renamed/sub/f")};
    const std::string after =
        new_file_lines(dir / "new/later") + new_file_lines(dir / "renamed/sub/later") +
        (probed ? line("FSE_CLOSE", dir / "keep") + line("FSE_CLOSE", dir / "keep/deep") : "") +
        new_file_lines(dir / "new/last");
    ASSERT_EQ(rest.size(), deleted.size() + created.size() + lines(after).size()) << o.out;
    EXPECT_EQ(std::vector<std::string>(rest.begin(), rest.begin() + 4), deleted);
    // The listing decides the order of the creations.
    std::vector<std::string> got(rest.begin() + 4, rest.begin() + 4 + static_cast<long>(created.size()));
    std::sort(got.begin(), got.end());
    std::sort(created.begin(), created.end());
    EXPECT_EQ(got, created);
    std::string tail;
    for (size_t i = 4 + created.size(); i < rest.size(); ++i) tail += rest[i];
    EXPECT_EQ(tail, after);
}

// The report's file moved to another directory while its rename was lost in
// an overflow: the rescan's new watches find it where it is, and a reader of
// it there, and the monitor's own writes, are still not reported.
TEST(MonitorOverflowRecovery, OwnOutputMovedUnseenIsFoundWhereItIs) {
    SysctlGuard guard(max_queued_events);
    if (geteuid() != 0 || !guard.usable()) GTEST_SKIP() << "needs root to change " << max_queued_events;
    TempDir dir, stub;
    write_file(stub / "sysctl", "#!/bin/sh\nexit 0\n");
    chmod((stub / "sysctl").c_str(), 0755);
    const char *path = getenv("PATH");
    make_dirs(dir / "log");
    make_dirs(dir / "elsewhere");
    const std::string log = dir / "log/events.log", moved = dir / "elsewhere/events.log";
    ASSERT_TRUE(guard.set("64"));
    Monitor m({"-n", "-o", log, dir.path()}, "",
              {"PATH=" + stub.path() + ":" + (path != nullptr ? path : "")});
    const bool started = m.wait_watches(3);
    guard.restore();
    ASSERT_TRUE(started) << m.err();
    ASSERT_TRUE(m.wait_idle());

    ASSERT_EQ(kill(m.pid(), SIGSTOP), 0);
    ASSERT_TRUE(wait_stopped(m.pid()));
    flood_unreported(dir / "log", dir / "elsewhere", 200);
    ASSERT_EQ(rename(log.c_str(), moved.c_str()), 0);
    ASSERT_EQ(kill(m.pid(), SIGCONT), 0);
    ASSERT_TRUE(m.wait_err(rescanned(3))) << m.err();

    tst::LogReader reader(moved);
    std::string expected;
    for (const char *name : {"marker1", "marker2"}) {
        write_file(dir / name, "x");
        expected += new_file_lines(dir / name);
        const std::string closed = line("FSE_CLOSE_WRITABLE", dir / name);
        for (int i = 0; i < 1000 && read_file(moved).find(closed) == std::string::npos; ++i)
            std::this_thread::sleep_for(10ms);
        ASSERT_NE(read_file(moved).find(closed), std::string::npos) << read_file(moved).substr(0, 2000);
    }
    m.stop(SIGINT);
    EXPECT_EQ(read_file(moved), expected);
}

// A monitor that raised the queue setting at an overflow writes back, at the
// end of its run, the value it found: whether a signal stops it or the
// backend ends the run (the root is gone). A SIGKILL leaves no end to run.
TEST(MonitorOverflowRecovery, TheQueueSettingIsPutBackAtTheEnd) {
    SysctlGuard guard(max_queued_events);
    if (geteuid() != 0 || !guard.usable()) GTEST_SKIP() << "needs root to change " << max_queued_events;
    struct Case {
        const char *what;
        int sig;  // 0: the root is removed
    };
    const Case cases[] = {{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"the root gone", 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir top;
        const std::string root = top / "root";
        make_dirs(root + "/a");
        ASSERT_TRUE(guard.set("64"));
        Monitor m({"-n", root});
        const bool started = m.wait_watches(2);
        guard.restore();  // the value found at the overflow
        ASSERT_TRUE(started) << m.err();

        ASSERT_EQ(kill(m.pid(), SIGSTOP), 0);
        ASSERT_TRUE(wait_stopped(m.pid()));
        flood_unreported(root, root + "/a", 2000);
        ASSERT_EQ(kill(m.pid(), SIGCONT), 0);
        ASSERT_TRUE(m.wait_err(rescanned(2))) << m.err();
        EXPECT_EQ(guard.value(), "65536");
        if (c.sig == 0) {
            ASSERT_EQ(rmdir((root + "/a").c_str()), 0);
            ASSERT_EQ(rmdir(root.c_str()), 0);
        }
        const Outcome o = m.stop(c.sig, 20s);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.err.rfind(overflow_lines(65536, 2), 0), 0u) << o.err;
        EXPECT_EQ(guard.value(), guard.saved());
    }
}
