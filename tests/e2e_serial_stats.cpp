// --stats across a real queue overflow: a monitor made with a tiny queue is
// stopped while files are written, and its table says that events were
// lost. The size of new queues is a kernel setting: this runs alone, and
// puts it back.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "monitor_helpers.h"
#include "run.h"

using namespace e2e;

TEST(StatsOverflow, TheTableSaysEventsWereLost) {
    SysctlGuard guard(max_queued_events);
    if (geteuid() != 0 || !guard.usable()) GTEST_SKIP() << "needs root to change " << max_queued_events;
    TempDir dir;
    ASSERT_TRUE(guard.set("64"));
    Monitor m({"--stats", dir.path()});
    const bool started = m.wait_watches(1);
    guard.restore();
    ASSERT_TRUE(started) << m.err();

    ASSERT_EQ(kill(m.pid(), SIGSTOP), 0);
    ASSERT_TRUE(wait_stopped(m.pid()));
    for (int i = 0; i < 100; ++i) write_file(dir / numbered("f", i), "x");
    ASSERT_EQ(kill(m.pid(), SIGCONT), 0);
    ASSERT_TRUE(m.wait_err("the tree was rescanned")) << m.err();
    const Outcome o = m.stop(SIGINT);

    const std::string warning =
        "# Warning: the event queue overflowed 1 time: events were lost, these counts are only of what was "
        "reported\n";
    ASSERT_GE(o.out.size(), warning.size()) << o.out;
    EXPECT_EQ(o.out.substr(o.out.size() - warning.size()), warning) << o.out;
    // The queue held fewer than all of them: the rows count what was reported.
    EXPECT_LT(count(o.out, dir / "f"), 100u) << o.out;
}
