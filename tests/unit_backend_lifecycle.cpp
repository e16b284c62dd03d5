// The inotify backend's operations as the run driver calls them, and what
// each returns.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>

#include "backend/inotify.h"
#include "trawlet.h"

namespace {

bool count_event(FileMonitor *, FileMonitorEvent *) { return false; }

class TempTree {
public:
    TempTree() {
        char tmpl[] = "/tmp/trawlet-life-XXXXXX";
        path_ = mkdtemp(tmpl);
        mkdir((path_ + "/sub").c_str(), 0755);
    }
    ~TempTree() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    const std::string &path() const { return path_; }

private:
    std::string path_;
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
    ASSERT_TRUE(fm_begin(&fm));
    EXPECT_EQ(fm.control_c, fm_control_c);
    // Watched bottom-up: the subdirectory first, then the top.
    EXPECT_EQ(getPathForFd(1), t.path() + "/sub");
    EXPECT_EQ(getPathForFd(2), t.path());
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
