// The inotify backend's operations as the run driver calls them, and what
// each returns.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "backend/inotify/inotify.h"
#include "backend/inotify/inotify_monitor.h"
#include "backend/inotify/watch_registry.h"
#include "temp_dir.h"
#include "trawlet.h"

namespace {

bool count_event(FileMonitor *, FileMonitorEvent *) { return false; }

// The path the backend's registry holds for watch wd, "" for none.
std::string path_of(int wd) {
    const WatchRegistry &reg = inotify_monitor().registry();
    const int node = reg.node_of(wd);
    return node == WatchRegistry::none ? std::string() : reg.path(node);
}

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
    EXPECT_EQ(path_of(1), t.path());
    EXPECT_EQ(path_of(2), t.path() + "/sub");
    // A loop told to stop before it starts reads nothing and says so.
    fm.running = 0;
    EXPECT_TRUE(fm_loop(&fm, count_event));
    EXPECT_TRUE(fm_end(&fm));
    EXPECT_EQ(path_of(1), "");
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
