// Recognition of the monitor's own opens, reads and closes of a watched file
// by their place in the stream.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "backend/inotify/own_access.h"

namespace {

// Whatever the kernel merged, everything of the file queued during the copy
// is the copy's; nothing before or after it is.
TEST(OwnAccessLedger, OnlyTheCopysSpanOfTheFileIsTaken) {
    OwnAccessLedger own;
    own.declare("/w/f", 64, 192);
    EXPECT_FALSE(own.take("/w/f", 32));  // queued before the copy began: the writer's
    EXPECT_TRUE(own.take("/w/f", 64));
    EXPECT_TRUE(own.take("/w/f", 96));
    EXPECT_TRUE(own.take("/w/f", 191));
    EXPECT_FALSE(own.take("/w/g", 100));  // another file
    EXPECT_FALSE(own.take("/w/f", 192));  // after the copy
}

TEST(OwnAccessLedger, SpansOfSeveralCopiesAndTheirEnd) {
    OwnAccessLedger own;
    own.declare("/w/f", 0, 50);
    own.declare("/w/f", 100, 150);
    own.declare("/w/g", 50, 100);
    EXPECT_TRUE(own.take("/w/f", 10));
    EXPECT_FALSE(own.take("/w/f", 60));
    EXPECT_TRUE(own.take("/w/g", 60));
    EXPECT_TRUE(own.take("/w/f", 120));
    // Once the stream has passed a span it is forgotten.
    EXPECT_FALSE(own.take("/w/f", 400));
    EXPECT_FALSE(own.take("/w/g", 60));
}

TEST(OwnAccessLedger, CopyThatQueuedNothingIsNotRecorded) {
    OwnAccessLedger own;
    own.declare("/w/f", 64, 64);
    EXPECT_FALSE(own.take("/w/f", 64));
}

TEST(OwnAccessLedger, ClearForgets) {
    OwnAccessLedger own;
    own.declare("/w/f", 0, 100);
    own.clear();
    EXPECT_FALSE(own.take("/w/f", 10));
}

}  // namespace
