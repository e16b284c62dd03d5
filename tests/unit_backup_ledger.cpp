// What the backup step remembers of its copies: a version copied is not
// copied again, any other version is, and past the cap everything is
// forgotten rather than anything kept wrongly.
#include <gtest/gtest.h>

#include <string>

#include "backup_ledger.h"

namespace {

FileVersion version(ino_t ino, off_t size = 10, time_t sec = 1, long nsec = 0, mode_t mode = 0644) {
    FileVersion v;
    v.dev = 8;
    v.ino = ino;
    v.size = size;
    v.mtime = timespec{sec, nsec};
    v.mode = mode;
    return v;
}

TEST(BackupLedger, OnlyTheVersionCopiedCountsAsCopied) {
    BackupLedger l;
    const FileVersion v = version(1);
    EXPECT_FALSE(l.copied("n", v));
    l.note_copied("n", v);
    EXPECT_TRUE(l.copied("n", v));
    EXPECT_FALSE(l.copied("other", v)) << "another backup name";
    struct Case {
        const char *what;
        FileVersion v;
    };
    FileVersion other_dev = v;
    other_dev.dev = 9;
    const Case changed[] = {
        {"another inode", version(2)},
        {"another device", other_dev},
        {"another size", version(1, 11)},
        {"another second", version(1, 10, 2)},
        {"another nanosecond", version(1, 10, 1, 1)},
        {"other permissions", version(1, 10, 1, 0, 0600)},
    };
    for (const Case &c : changed) EXPECT_FALSE(l.copied("n", c.v)) << c.what;
    l.note_copied("n", version(2));
    EXPECT_FALSE(l.copied("n", v)) << "the newer copy replaced it";
}

TEST(BackupLedger, ToldIsPerFileAndSizeAndACopyClearsIt) {
    BackupLedger l;
    l.note_told("n", version(1));
    EXPECT_TRUE(l.told("n", version(1)));
    EXPECT_FALSE(l.told("n", version(1, 12))) << "another size";
    EXPECT_FALSE(l.told("n", version(2))) << "another file";
    EXPECT_TRUE(l.told("n", version(1, 10, 5))) << "only its contents or times changed";
    EXPECT_FALSE(l.copied("n", version(1))) << "told is not copied";
    l.note_copied("n", version(1, 12));
    EXPECT_FALSE(l.told("n", version(1)));
    l.forget("n");
    EXPECT_FALSE(l.copied("n", version(1, 12)));
}

TEST(BackupLedger, PastTheCapEverythingIsForgotten) {
    BackupLedger l;
    for (size_t i = 0; i < BackupLedger::cap; ++i) {
        // Built by append: g++ 12 at -O2 warns (-Wrestrict) of nothing real in "n" + std::string.
        std::string name = "n";
        name += std::to_string(i);
        l.note_copied(name, version(i));
    }
    EXPECT_EQ(l.size(), BackupLedger::cap);
    EXPECT_TRUE(l.copied("n0", version(0)));
    l.note_copied("n0", version(7));  // a name known: nothing forgotten
    EXPECT_EQ(l.size(), BackupLedger::cap);
    l.note_copied("one more", version(1));
    EXPECT_EQ(l.size(), 1u);
    EXPECT_FALSE(l.copied("n1", version(1))) << "forgotten: copied again";
    EXPECT_TRUE(l.copied("one more", version(1)));
}

}  // namespace
