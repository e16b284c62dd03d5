// End-to-end test of TRAWLET_LOST after a real queue overflow: a monitor made
// with a tiny queue is stopped while a flood fills it. The size of new
// queues is a kernel setting: this runs alone, and puts it back.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "envelope_records.h"
#include "monitor_helpers.h"
#include "run.h"
#include "schema_check.h"

using namespace e2e;

// The loss is a record, right where it happened: what the rescan found
// follows it, the numbering goes on without a gap, and the stop counts it.
TEST(EnvelopeOverflow, LostIsARecordWithWhatTheRescanFound) {
    SysctlGuard guard(max_queued_events);
    if (geteuid() != 0 || !guard.usable()) GTEST_SKIP() << "needs root to change " << max_queued_events;
    TempDir dir, keepdir;
    for (const char *d : {"keep", "gone"}) make_dirs(dir / d);
    ASSERT_TRUE(guard.set("64"));
    Monitor m({"--envelope", dir.path()});
    const bool started = m.wait_out("\"type\":\"TRAWLET_READY\"");
    guard.restore();  // monitors started from now on get the usual queue
    ASSERT_TRUE(started) << m.err();

    ASSERT_EQ(kill(m.pid(), SIGSTOP), 0);
    ASSERT_TRUE(wait_stopped(m.pid()));
    for (int i = 0; i < 200; ++i) write_file(dir / numbered("f", i), "x");
    make_dirs(dir / "new");
    write_file(dir / "new/inside", "x");
    ASSERT_EQ(rmdir((dir / "gone").c_str()), 0);
    ASSERT_EQ(kill(m.pid(), SIGCONT), 0);
    ASSERT_TRUE(m.wait_out("\"type\":\"TRAWLET_LOST\"")) << m.err();
    write_file(dir / "keep/after", "x");
    ASSERT_TRUE(m.wait_out("after\",\"ts\""));
    ASSERT_TRUE(m.wait_idle());
    const Outcome o = m.stop(SIGINT);
    EXPECT_NE(o.err.find("Warning: events were lost; the tree was rescanned (3 directories)\n"),
              std::string::npos)
        << o.err;

    const std::vector<Record> all = records(o.out);
    ASSERT_TRUE(one_run_without_gaps(all)) << o.out;
    size_t at = 0;
    while (at < all.size() && all[at].type != "TRAWLET_LOST") ++at;
    ASSERT_LT(at + 3, all.size()) << o.out;
    const Record &lost = all[at];
    EXPECT_EQ(lost.text("cause"), "queue_overflow");
    EXPECT_EQ(lost.text("rescanned"), "3");  // the top, keep, new
    EXPECT_EQ(lost.text("created"), "2");    // new and new/inside
    EXPECT_EQ(lost.text("deleted"), "1");    // gone
    EXPECT_EQ(all[at + 1].type, "FSE_DELETE");
    EXPECT_EQ(all[at + 1].text("filename"), dir / "gone");
    EXPECT_EQ(all[at + 2].type, "FSE_CREATE_DIR");
    EXPECT_EQ(all[at + 2].text("filename"), dir / "new");
    EXPECT_EQ(all[at + 3].type, "FSE_CREATE_FILE");
    EXPECT_EQ(all[at + 3].text("filename"), dir / "new/inside");
    EXPECT_EQ(all.back().text("lost"), "1");
    EXPECT_EQ(first_of(all, "TRAWLET_LOST"), &lost);  // one overflow, one record

    const std::string missing = schema_validator_missing();
    if (!missing.empty()) GTEST_SKIP() << "records not checked against the schema: " << missing;
    const std::string kept = keepdir / "overflow.json";
    write_file(kept, o.out);
    EXPECT_TRUE(valid_records({kept}));
}
