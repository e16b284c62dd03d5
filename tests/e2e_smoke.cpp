#include <gtest/gtest.h>
#include <signal.h>

#include "run.h"

using namespace e2e;

TEST(Smoke, WriteIsReported) {
    TempDir dir;
    Monitor m({"-n", dir.path()});
    ASSERT_TRUE(m.wait_watches(1));
    write_file(dir / "f", "x");
    ASSERT_TRUE(m.wait_out("FSE_CLOSE_WRITABLE\t0\t\"\"\t" + dir / "f" + "\n"));
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "FSE_CREATE_FILE\t0\t\"\"\t" + dir / "f" + "\n" + "FSE_OPEN\t0\t\"\"\t" + dir / "f" +
                         "\n" + "FSE_CONTENT_MODIFIED\t0\t\"\"\t" + dir / "f" + "\n" +
                         "FSE_CLOSE_WRITABLE\t0\t\"\"\t" + dir / "f" + "\n");
}
