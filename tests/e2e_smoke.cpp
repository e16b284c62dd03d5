/*
 * Runs the monitor over one file write and checks its exact report and exit status.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include "report_lines.h"
#include "run.h"

using namespace e2e;

// The write must follow the watch, as inotify reports nothing from before it.
TEST(Smoke, WriteIsReported) {
    TempDir dir;
    Monitor m({"-n", dir.path()});
    ASSERT_TRUE(m.wait_watches(1));
    write_file(dir / "f", "x");
    ASSERT_TRUE(m.wait_out(line("FSE_CLOSE_WRITABLE", dir / "f")));
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, new_file_lines(dir / "f"));
}
