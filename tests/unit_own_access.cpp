// Recognition of the monitor's own open-read-close of a watched file.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "own_access.h"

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
};

TEST_F(OwnAccessTest, NothingIsTakenWhileTrackingIsOff) {
    own_access_declare("/w/f", 0);
    EXPECT_FALSE(own_access_take("/w/f", OwnAccess::open, 0));
    EXPECT_FALSE(own_access_take("/w/f", OwnAccess::read, 0));
    EXPECT_FALSE(own_access_take("/w/f", OwnAccess::close, 0));
    // A declaration made while off does not wait for tracking to come on.
    own_access_tracking(true, test_horizon);
    EXPECT_FALSE(own_access_take("/w/f", OwnAccess::open, 0));
}

TEST_F(OwnAccessTest, MarkIsTheBackendsHorizon) {
    EXPECT_EQ(own_access_mark(), 0u);  // off
    horizon_now = 4096;
    own_access_tracking(true, test_horizon);
    EXPECT_EQ(own_access_mark(), 4096u);
    horizon_now = 5000;
    EXPECT_EQ(own_access_mark(), 5000u);
    own_access_tracking(false);
    EXPECT_EQ(own_access_mark(), 0u);
    own_access_tracking(true);  // no horizon known
    EXPECT_EQ(own_access_mark(), 0u);
}

TEST_F(OwnAccessTest, OneDeclaredCopy) {
    own_access_tracking(true, test_horizon);
    own_access_declare("/w/f", 100);
    // Before the copy's open, reads and closes are someone else's.
    EXPECT_FALSE(own_access_take("/w/f", OwnAccess::read, 200));
    EXPECT_FALSE(own_access_take("/w/f", OwnAccess::close, 200));
    EXPECT_FALSE(own_access_take("/w/other", OwnAccess::open, 200));
    EXPECT_FALSE(own_access_take("/w/f2", OwnAccess::open, 200));
    EXPECT_FALSE(own_access_take("/w", OwnAccess::open, 200));

    EXPECT_TRUE(own_access_take("/w/f", OwnAccess::open, 200));
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(own_access_take("/w/f", OwnAccess::read, 216)) << i;
    EXPECT_TRUE(own_access_take("/w/f", OwnAccess::close, 232));

    // The copy is over: whatever follows is user activity.
    EXPECT_FALSE(own_access_take("/w/f", OwnAccess::open, 248));
    EXPECT_FALSE(own_access_take("/w/f", OwnAccess::read, 248));
    EXPECT_FALSE(own_access_take("/w/f", OwnAccess::close, 248));
}

// An open queued before the copy began (the user's, already waiting in the
// queue) is not the copy's, even though the copy was declared first.
TEST_F(OwnAccessTest, OpenQueuedBeforeTheCopyIsNotItsOwn) {
    own_access_tracking(true, test_horizon);
    own_access_declare("/w/f", 100);
    EXPECT_FALSE(own_access_take("/w/f", OwnAccess::open, 0));
    EXPECT_FALSE(own_access_take("/w/f", OwnAccess::open, 99));
    EXPECT_TRUE(
        own_access_take("/w/f", OwnAccess::open, 100));  // the position the copy's open can have first
    EXPECT_TRUE(own_access_take("/w/f", OwnAccess::close, 132));
}

TEST_F(OwnAccessTest, ASecondOpenWithoutADeclarationIsNotTaken) {
    own_access_tracking(true, test_horizon);
    own_access_declare("/w/f", 0);
    EXPECT_TRUE(own_access_take("/w/f", OwnAccess::open, 0));
    EXPECT_FALSE(own_access_take("/w/f", OwnAccess::open, 16));
    EXPECT_TRUE(own_access_take("/w/f", OwnAccess::close, 32));
    EXPECT_FALSE(own_access_take("/w/f", OwnAccess::close, 48));
}

TEST_F(OwnAccessTest, TwoDeclarationsAllowTwoRounds) {
    own_access_tracking(true, test_horizon);
    own_access_declare("/w/f", 0);
    own_access_declare("/w/f", 0);
    for (int round = 0; round < 2; ++round) {
        EXPECT_TRUE(own_access_take("/w/f", OwnAccess::open, 10)) << round;
        EXPECT_TRUE(own_access_take("/w/f", OwnAccess::read, 10)) << round;
        EXPECT_TRUE(own_access_take("/w/f", OwnAccess::close, 10)) << round;
    }
    EXPECT_FALSE(own_access_take("/w/f", OwnAccess::open, 10));

    // Overlapping copies: two opens, then both closes.
    own_access_declare("/w/f", 20);
    own_access_declare("/w/f", 20);
    EXPECT_TRUE(own_access_take("/w/f", OwnAccess::open, 30));
    EXPECT_TRUE(own_access_take("/w/f", OwnAccess::open, 30));
    EXPECT_TRUE(own_access_take("/w/f", OwnAccess::close, 30));
    EXPECT_TRUE(own_access_take("/w/f", OwnAccess::read, 30));  // the second copy still reads
    EXPECT_TRUE(own_access_take("/w/f", OwnAccess::close, 30));
    EXPECT_FALSE(own_access_take("/w/f", OwnAccess::close, 30));
}

TEST_F(OwnAccessTest, PathsAreKeptApart) {
    own_access_tracking(true, test_horizon);
    own_access_declare("/w/a", 0);
    own_access_declare("/w/b", 0);
    EXPECT_TRUE(own_access_take("/w/b", OwnAccess::open, 0));
    EXPECT_TRUE(own_access_take("/w/a", OwnAccess::open, 0));
    EXPECT_TRUE(own_access_take("/w/a", OwnAccess::close, 0));
    EXPECT_FALSE(own_access_take("/w/a", OwnAccess::read, 0));
    EXPECT_TRUE(own_access_take("/w/b", OwnAccess::read, 0));
    EXPECT_TRUE(own_access_take("/w/b", OwnAccess::close, 0));
}

TEST_F(OwnAccessTest, TurningTrackingOffForgets) {
    own_access_tracking(true, test_horizon);
    own_access_declare("/w/f", 0);
    own_access_declare("/w/g", 0);
    EXPECT_TRUE(own_access_take("/w/g", OwnAccess::open, 0));
    own_access_tracking(false);
    own_access_tracking(true, test_horizon);
    EXPECT_FALSE(own_access_take("/w/f", OwnAccess::open, 0));
    EXPECT_FALSE(own_access_take("/w/g", OwnAccess::read, 0));
    EXPECT_FALSE(own_access_take("/w/g", OwnAccess::close, 0));
}

// The path is compared by its bytes, not through a C string.
TEST_F(OwnAccessTest, PathsAreStringViews) {
    own_access_tracking(true, test_horizon);
    const std::string longer = "/w/file-and-more";
    own_access_declare(std::string_view(longer).substr(0, 7), 0);  // "/w/file"
    EXPECT_FALSE(own_access_take(longer, OwnAccess::open, 0));
    EXPECT_TRUE(own_access_take("/w/file", OwnAccess::open, 0));
}

}  // namespace
