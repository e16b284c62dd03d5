// The inotify backend's operations as the run driver calls them, and what
// each returns.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "backend/inotify/inotify.h"
#include "temp_dir.h"
#include "trawlet.h"

namespace {

bool count_event(FileMonitor *, FileMonitorEvent *) { return false; }

// A tree of two directories: the top and sub.
class TempTree : public tst::TempDir {
public:
    TempTree() { mkdir((*this / "sub").c_str(), 0755); }
};

TEST(BackendLifecycle, EndWithoutBeginAndLoopWithoutInstanceFail) {
    FileMonitor fm{};
    EXPECT_FALSE(fm_end(&fm));
    fm.running = 1;
    EXPECT_FALSE(fm_loop(&fm, count_event));
}

TEST(BackendLifecycle, BeginWatchesTheTreeAndEndClosesOnce) {
    TempTree t;
    FileMonitor fm{};
    fm.root = t.path().c_str();
    fm.running = 1;  // as the driver sets it before begin: the walk stops at 0
    ASSERT_TRUE(fm_begin(&fm));
    EXPECT_EQ(fm.control_c, fm_control_c);
    // The top is watched first, then what lies beneath it, bottom-up.
    EXPECT_EQ(getPathForFd(1), t.path());
    EXPECT_EQ(getPathForFd(2), t.path() + "/sub");
    // A loop told to stop before it starts reads nothing and says so.
    fm.running = 0;
    EXPECT_TRUE(fm_loop(&fm, count_event));
    EXPECT_TRUE(fm_end(&fm));
    EXPECT_STREQ(getPathForFd(1), "");
    EXPECT_FALSE(fm_end(&fm));
}

TEST(BackendLifecycle, StopHookClosesTheInstance) {
    TempTree t;
    FileMonitor fm{};
    fm.root = t.path().c_str();
    ASSERT_TRUE(fm_begin(&fm));
    fm_control_c();
    fm.running = 1;
    EXPECT_FALSE(fm_loop(&fm, count_event));  // no open instance any more
    EXPECT_FALSE(fm_end(&fm));                // nothing left to close
}

}  // namespace
