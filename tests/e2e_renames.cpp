// Directories that change before the monitor has seen them stay watched
// under the path they have now.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "run.h"

using namespace e2e;

namespace {

char state_of(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// The monitor stopped while the test changes the tree, so that it reads
// what happened after the fact.
class Stalled {
public:
    explicit Stalled(Monitor &m) : m_(m) {
        kill(m_.pid(), SIGSTOP);
        for (int i = 0; i < 10000 && state_of(m_.pid()) != 'T'; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~Stalled() { kill(m_.pid(), SIGCONT); }
    Stalled(const Stalled &) = delete;
    Stalled &operator=(const Stalled &) = delete;

private:
    Monitor &m_;
};

std::string closed(const std::string &path) { return "FSE_CLOSE_WRITABLE\t0\t\"\"\t" + path + "\n"; }

TEST(RenamedBeforeSeen, CreatedThenRenamedDirectoriesAreWatched) {
    TempDir dir;
    Monitor m({"-n", dir.path()});
    ASSERT_TRUE(m.wait_watches(1));
    constexpr int count = 20;
    {
        const Stalled stalled(m);
        for (int i = 0; i < count; ++i) {
            const std::string n = dir / numbered("n", i), to = dir / numbered("m", i);
            ASSERT_EQ(mkdir(n.c_str(), 0755), 0);
            ASSERT_EQ(rename(n.c_str(), to.c_str()), 0);
        }
    }
    ASSERT_TRUE(m.wait_watches(1 + count)) << m.watches() << " watches; " << m.err();
    for (int i = 0; i < count; ++i) write_file(dir / numbered("m", i) + "/late", "x");
    write_file(dir / "marker", "x");
    ASSERT_TRUE(m.wait_out(closed(dir / "marker")));
    for (int i = 0; i < count; ++i) {
        const std::string late = dir / numbered("m", i) + "/late";
        EXPECT_NE(m.out().find(closed(late)), std::string::npos) << late << " is not reported";
    }
    EXPECT_EQ(m.stop(SIGINT).status, 0);
}

// mkdir A; mv W A/ while the monitor is behind: the kernel reports W as
// moved out (A had no watch yet to see it arrive), and the walk of A finds
// W already watched. W stays watched under its new path, and the move is
// reported as one.
TEST(RenamedBeforeSeen, DirectoryMovedIntoANewDirectoryStaysWatched) {
    TempDir dir;
    const std::string w = dir / "w", a = dir / "a";
    ASSERT_EQ(mkdir(w.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((w + "/deep").c_str(), 0755), 0);
    Monitor m({"-n", dir.path()});
    ASSERT_TRUE(m.wait_watches(3));
    {
        const Stalled stalled(m);
        ASSERT_EQ(mkdir(a.c_str(), 0755), 0);
        ASSERT_EQ(rename(w.c_str(), (a + "/w").c_str()), 0);
    }
    ASSERT_TRUE(m.wait_idle());
    write_file(a + "/w/deep/late", "x");
    write_file(dir / "marker", "x");
    ASSERT_TRUE(m.wait_out(closed(dir / "marker")));
    EXPECT_EQ(m.watches(), 4u);
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.status, 0);
    EXPECT_NE(o.out.find(closed(a + "/w/deep/late")), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("FSE_RENAME\t0\t\"\"\t" + w + " -> " + a + "/w\n"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("FSE_CREATE_DIR\t0\t\"\"\t" + a + "/w\n"), std::string::npos) << o.out;
}

}  // namespace
