// End-to-end tests of the monitor that change the size of new inotify
// queues for a moment: they run alone, so that no other monitor is started
// while the setting is changed.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "monitor_helpers.h"
#include "report_lines.h"
#include "run.h"

using namespace e2e;

// A directory that arrives holding thousands of directories: each is
// reported as created, and walking them does not flood the kernel queue.
TEST(MonitorTrees, CreatedDirectoryHoldingThousandsOfDirectoriesDoesNotOverflow) {
    // The kernel's default queue size, whatever this machine uses now; and
    // should the queue overflow anyway, the monitor raises the size through
    // sysctl: put it back.
    SysctlGuard guard(max_queued_events);
    if (geteuid() != 0 || !guard.usable()) GTEST_SKIP() << "needs root to change " << max_queued_events;
    TempDir dir;
    ASSERT_TRUE(guard.set("16384"));
    Monitor m({"-n", dir.path()});
    const bool started = m.wait_watches(1);
    guard.restore();  // the new instance keeps the size it was made with
    ASSERT_TRUE(started) << m.err();
    // Its start-up listing of the root, were it still to come, would find
    // the new tree and walk it quietly.
    ASSERT_TRUE(m.wait_idle());

    ASSERT_EQ(kill(m.pid(), SIGSTOP), 0);
    make_wide_tree(dir / "x", 50, 100);
    ASSERT_EQ(kill(m.pid(), SIGCONT), 0);
    ASSERT_TRUE(ready(m, 5052, 60s));
    write_file(dir / "x/0/0/z", "x");
    // Lost if the queue is full of the walk's own notifications.
    EXPECT_TRUE(m.wait_out(line("FSE_CLOSE_WRITABLE", dir / "x/0/0/z")));
    const Outcome o = m.stop(SIGINT);

    EXPECT_EQ(o.err, "");
    std::vector<std::string> want;
    for (int i = 0; i < 50; ++i) {
        want.push_back(line("FSE_CREATE_DIR", dir / ("x/" + std::to_string(i))));
        for (int j = 0; j < 100; ++j)
            want.push_back(
                line("FSE_CREATE_DIR", dir / ("x/" + std::to_string(i) + "/" + std::to_string(j))));
    }
    for (auto &w : want) w.pop_back();  // as lines() gives them
    const std::string first = line("FSE_CREATE_DIR", dir / "x");
    const std::string last = new_file_lines(dir / "x/0/0/z");
    ASSERT_GT(o.out.size(), first.size() + last.size());
    EXPECT_EQ(o.out.substr(0, first.size()), first);
    EXPECT_EQ(o.out.substr(o.out.size() - last.size()), last);
    // The walk's order is the directory listing's: compare as sets.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(sorted_lines(o.out.substr(first.size(), o.out.size() - first.size() - last.size())), want);
}

// ---------------------------------------------------------------------------
// Queue overflow: the monitor says so, sets a larger queue, watches the tree
// anew, and goes on. The overflow itself is no report: without a path
// argument, where the pseudo-paths of watches are shown, no fd(-1) line.

TEST(MonitorOverflow, FullQueueWarnsAndAsksForALargerOne) {
    SysctlGuard guard(max_queued_events);
    if (geteuid() != 0 || !guard.usable()) GTEST_SKIP() << "needs root to change " << max_queued_events;
    TempDir dir;
    ASSERT_TRUE(guard.set("64"));
    Monitor m({"-n"}, dir.path());
    const bool started = m.wait_watches(1);
    // A queue's size is fixed when its instance is made: other monitors
    // started from now on get the usual size.
    guard.restore();
    ASSERT_TRUE(started) << m.err();

    ASSERT_EQ(kill(m.pid(), SIGSTOP), 0);
    for (int i = 0; i < 500; ++i) write_file(dir / numbered("f", i), "x");
    ASSERT_EQ(kill(m.pid(), SIGCONT), 0);
    ASSERT_TRUE(m.wait_err("Warning: events were lost; the tree was rescanned (1 directories)\n")) << m.err();
    // It still reports what comes after.
    write_file(dir / "after", "x");
    ASSERT_TRUE(m.wait_out(line("FSE_CLOSE_WRITABLE", "after")));
    const Outcome o = m.stop(SIGINT);

    EXPECT_EQ(o.err,
              "Warning: inotify event queue is full.\n"
              "Running: sysctl -w fs.inotify.max_queued_events=65536\n"
              "Warning: events were lost; the tree was rescanned (1 directories)\n");
    // Standard output holds reports of files only: the queued events before
    // the overflow, then the file made after it.
    const std::vector<std::string> out = lines(o.out);
    ASSERT_GE(out.size(), 4u);
    for (const std::string &l : out) {
        EXPECT_EQ(l.rfind("FSE_", 0), 0u) << l;
        EXPECT_EQ(l.find("fd("), std::string::npos) << l;
    }
    EXPECT_EQ(o.out.substr(o.out.size() - new_file_lines("after").size()), new_file_lines("after"));
}

// ---------------------------------------------------------------------------
// The per-user watch limit: said once, and the run goes on with what it has.

namespace {

// The limit is per user: the monitor runs as a user id that no account
// holds and no process of the machine runs as, whose count starts at 0
// whatever other users hold, root among them.
constexpr RunAs throwaway{4245, 4245};

// The effective user id of process pid (from its "Uid:" line: real,
// effective, saved, filesystem), which the watches of an inotify instance it
// makes are counted against; -1 when it is gone.
long effective_uid(const std::string &pid) {
    std::istringstream status(read_file("/proc/" + pid + "/status"));
    for (std::string l; std::getline(status, l);) {
        if (l.rfind("Uid:", 0) != 0) continue;
        std::istringstream ids(l.substr(4));
        long real = -1, effective = -1;
        ids >> real >> effective;
        return effective;
    }
    return -1;
}

// Watches that the processes of user uid hold now.
size_t watches_of(uid_t uid) {
    size_t n = 0;
    DIR *proc = opendir("/proc");
    if (proc == nullptr) return 0;
    while (const dirent *p = readdir(proc)) {
        if (p->d_name[0] < '0' || p->d_name[0] > '9') continue;
        if (effective_uid(p->d_name) != static_cast<long>(uid)) continue;
        const std::string fdinfo = std::string("/proc/") + p->d_name + "/fdinfo";
        DIR *fds = opendir(fdinfo.c_str());
        if (fds == nullptr) continue;
        while (const dirent *f = readdir(fds)) {
            if (f->d_name[0] == '.') continue;
            n += count(read_file(fdinfo + "/" + f->d_name), "inotify wd:");
        }
        closedir(fds);
    }
    closedir(proc);
    return n;
}

// An inotify instance of the test's own user holding a watch on each of
// paths: watches of another user than the monitor's, which its limit does
// not count.
class OtherUsersWatches {
public:
    explicit OtherUsersWatches(const std::vector<std::string> &paths) : fd_(inotify_init1(IN_CLOEXEC)) {
        for (const std::string &p : paths) held_ += inotify_add_watch(fd_, p.c_str(), IN_CREATE) >= 0 ? 1 : 0;
    }
    ~OtherUsersWatches() {
        if (fd_ >= 0) close(fd_);
    }
    OtherUsersWatches(const OtherUsersWatches &) = delete;
    OtherUsersWatches &operator=(const OtherUsersWatches &) = delete;
    size_t held() const { return held_; }

private:
    int fd_;
    size_t held_ = 0;
};

}  // namespace

TEST(MonitorWatchLimit, ReachedLimitIsReportedOnceAndTheRunGoesOn) {
    constexpr const char *max_user_watches = "/proc/sys/fs/inotify/max_user_watches";
    SysctlGuard guard(max_user_watches);
    if (geteuid() != 0 || !guard.usable()) GTEST_SKIP() << "needs root to change " << max_user_watches;
    TempDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);  // the monitor's user lists it
    make_dirs(dir / "a/b/c/d");
    const OtherUsersWatches others({dir.path(), dir / "a", dir / "a/b"});
    ASSERT_EQ(others.held(), 3u);
    // Room for two more watches of the monitor's user: the two deepest
    // directories, which are watched first; a/b, a and the top are refused.
    ASSERT_TRUE(guard.set(std::to_string(watches_of(throwaway.uid) + 2)));
    Monitor m({"-n", dir.path()}, throwaway);
    const bool started = m.wait_watches(2);
    ASSERT_TRUE(m.wait_err("\n"));
    guard.restore();
    ASSERT_TRUE(started) << m.err();
    write_file(dir / "a/b/c/d/f", "x");
    ASSERT_TRUE(m.wait_out(line("FSE_CLOSE_WRITABLE", dir / "a/b/c/d/f")));
    const Outcome o = m.stop(SIGINT);

    EXPECT_EQ(o.out, new_file_lines(dir / "a/b/c/d/f"));
    ASSERT_EQ(count(o.err, "\n"), 1u) << o.err;
    EXPECT_EQ(o.err.rfind("Warning: ", 0), 0u) << o.err;
    EXPECT_NE(o.err.find("fs.inotify.max_user_watches"), std::string::npos) << o.err;
}
