// Recognition of the monitor's own opens, reads and closes of a watched file.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "backend/inotify/own_access.h"

namespace {

uint64_t horizon_now = 0;
uint64_t test_horizon() { return horizon_now; }

class OwnAccessTest : public testing::Test {
protected:
    void SetUp() override {
        own_access_tracking(false);
        horizon_now = 0;
    }
    void TearDown() override { own_access_tracking(false); }

    // A copy of path whose notifications the kernel queued at stream
    // positions [from, until).
    static void copy_queued(const std::string &path, uint64_t from, uint64_t until) {
        horizon_now = from;
        const uint64_t mark = own_access_mark();
        horizon_now = until;
        own_access_declare(path, mark);
    }
};

TEST_F(OwnAccessTest, NothingIsTakenWhileTrackingIsOff) {
    EXPECT_EQ(own_access_mark(), 0u);
    copy_queued("/w/f", 0, 100);
    EXPECT_FALSE(own_access_take("/w/f", 10));
    // A declaration made while off does not wait for tracking to come on.
    own_access_tracking(true, test_horizon);
    EXPECT_FALSE(own_access_take("/w/f", 10));
}

TEST_F(OwnAccessTest, MarkIsTheBackendsHorizon) {
    own_access_tracking(true, test_horizon);
    horizon_now = 4096;
    EXPECT_EQ(own_access_mark(), 4096u);
    horizon_now = 5000;
    EXPECT_EQ(own_access_mark(), 5000u);
}

// Whatever the kernel merged, everything of the file queued during the copy
// is the copy's; nothing before or after it is.
TEST_F(OwnAccessTest, OnlyTheCopysSpanOfTheFileIsTaken) {
    own_access_tracking(true, test_horizon);
    copy_queued("/w/f", 64, 192);
    EXPECT_FALSE(own_access_take("/w/f", 32));  // queued before the copy began: the writer's
    EXPECT_TRUE(own_access_take("/w/f", 64));
    EXPECT_TRUE(own_access_take("/w/f", 96));
    EXPECT_TRUE(own_access_take("/w/f", 191));
    EXPECT_FALSE(own_access_take("/w/g", 100));  // another file
    EXPECT_FALSE(own_access_take("/w/f", 192));  // after the copy
}

TEST_F(OwnAccessTest, SpansOfSeveralCopiesAndTheirEnd) {
    own_access_tracking(true, test_horizon);
    copy_queued("/w/f", 0, 50);
    copy_queued("/w/f", 100, 150);
    copy_queued("/w/g", 50, 100);
    EXPECT_TRUE(own_access_take("/w/f", 10));
    EXPECT_FALSE(own_access_take("/w/f", 60));
    EXPECT_TRUE(own_access_take("/w/g", 60));
    EXPECT_TRUE(own_access_take("/w/f", 120));
    // Once the stream has passed a span it is forgotten.
    EXPECT_FALSE(own_access_take("/w/f", 400));
    EXPECT_FALSE(own_access_take("/w/g", 60));
}

TEST_F(OwnAccessTest, CopyThatQueuedNothingIsNotRecorded) {
    own_access_tracking(true, test_horizon);
    copy_queued("/w/f", 64, 64);
    EXPECT_FALSE(own_access_take("/w/f", 64));
}

TEST_F(OwnAccessTest, TurningTrackingOffForgets) {
    own_access_tracking(true, test_horizon);
    copy_queued("/w/f", 0, 100);
    own_access_tracking(false);
    own_access_tracking(true, test_horizon);
    EXPECT_FALSE(own_access_take("/w/f", 10));
}

}  // namespace
