// Recognition of the monitor's own opens, reads and closes of a watched file
// by their place in the stream.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <sys/inotify.h>

#include "backend/inotify/own_access.h"

namespace {

// Whatever the kernel merged, everything of the file queued during the copy
// is the copy's; nothing before or after it is.
TEST(OwnAccessLedger, OnlyTheCopysSpanOfTheFileIsTaken) {
    OwnAccessLedger own;
    own.declare("/w/f", 64, 192);
    EXPECT_FALSE(own.take("/w/f", 32, IN_ACCESS));  // queued before the copy began: the writer's
    EXPECT_TRUE(own.take("/w/f", 64, IN_ACCESS));
    EXPECT_TRUE(own.take("/w/f", 96, IN_ACCESS));
    EXPECT_TRUE(own.take("/w/f", 191, IN_ACCESS));
    EXPECT_FALSE(own.take("/w/g", 100, IN_ACCESS));  // another file
    EXPECT_FALSE(own.take("/w/f", 192, IN_ACCESS));  // after the copy
}

TEST(OwnAccessLedger, SpansOfSeveralCopiesAndTheirEnd) {
    OwnAccessLedger own;
    own.declare("/w/f", 0, 50);
    own.declare("/w/f", 100, 150);
    own.declare("/w/g", 50, 100);
    EXPECT_TRUE(own.take("/w/f", 10, IN_ACCESS));
    EXPECT_FALSE(own.take("/w/f", 60, IN_ACCESS));
    EXPECT_TRUE(own.take("/w/g", 60, IN_ACCESS));
    EXPECT_TRUE(own.take("/w/f", 120, IN_ACCESS));
    // Once the stream has passed a span it is forgotten.
    EXPECT_FALSE(own.take("/w/f", 400, IN_ACCESS));
    EXPECT_FALSE(own.take("/w/g", 60, IN_ACCESS));
}

TEST(OwnAccessLedger, CopyThatQueuedNothingIsNotRecorded) {
    OwnAccessLedger own;
    own.declare("/w/f", 64, 64);
    EXPECT_FALSE(own.take("/w/f", 64, IN_ACCESS));
}

// The copy opens and closes its file once: a second open or close in its span
// is someone else's, and is reported. Its reads may be any number.
TEST(OwnAccessLedger, OneOpenAndOneCloseAreTheCopys) {
    OwnAccessLedger own;
    own.declare("/w/f", 0, 100);
    EXPECT_TRUE(own.take("/w/f", 10, IN_OPEN));
    EXPECT_FALSE(own.take("/w/f", 20, IN_OPEN));  // the writer's, queued meanwhile
    EXPECT_TRUE(own.take("/w/f", 30, IN_ACCESS));
    EXPECT_TRUE(own.take("/w/f", 40, IN_ACCESS));
    EXPECT_TRUE(own.take("/w/f", 50, IN_CLOSE_NOWRITE));
    EXPECT_FALSE(own.take("/w/f", 60, IN_CLOSE_NOWRITE));
    // Two copies of the file: one open of each.
    own.declare("/w/f", 100, 200);
    EXPECT_TRUE(own.take("/w/f", 110, IN_OPEN));
    EXPECT_FALSE(own.take("/w/f", 120, IN_OPEN));
}

// A slice of a copy made in slices only reads the file it holds open: any
// open or close within its span is someone else's.
TEST(OwnAccessLedger, ASpanOfReadsTakesNoOpenOrClose) {
    OwnAccessLedger own;
    own.declare("/w/f", 0, 100, true);
    EXPECT_TRUE(own.take("/w/f", 10, IN_ACCESS));
    EXPECT_FALSE(own.take("/w/f", 20, IN_OPEN));
    EXPECT_FALSE(own.take("/w/f", 30, IN_CLOSE_NOWRITE));
    EXPECT_TRUE(own.take("/w/f", 40, IN_ACCESS));
}

TEST(OwnAccessLedger, ClearForgets) {
    OwnAccessLedger own;
    own.declare("/w/f", 0, 100);
    own.clear();
    EXPECT_FALSE(own.take("/w/f", 10, IN_ACCESS));
}

}  // namespace
