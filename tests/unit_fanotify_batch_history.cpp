// The history of one read of fanotify records, on real directories: the
// kernel's answer of where a directory is now stands for the time after a
// rename of it only when it was asked once that rename had been read.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "backend/fanotify/batch_history.h"
#include "backend/fanotify/fanotify_monitor.h"
#include "backend/fanotify/fanotify_paths.h"
#include "backend/fanotify/fanotify_record.h"
#include "common/fd.h"
#include "handle_key.h"
#include "temp_dir.h"

namespace {

using tst::handle_key;

class BatchHistoryOnDisk : public ::testing::Test {
protected:
    void SetUp() override {
        mount_.reset(open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(mount_);
        paths_.set_mount_fd(mount_.get());
        root_ = handle_key(dir_.path());
        if (root_.empty()) GTEST_SKIP() << "no file handles here: " << strerror(errno);
        std::string back;
        if (!paths_.resolve_live(root_, back)) GTEST_SKIP() << "cannot open by handle: " << strerror(errno);
    }

    tst::TempDir dir_;
    UniqueFd mount_;
    HandlePaths paths_;
    std::string root_;
};

TEST_F(BatchHistoryOnDisk, AnAnswerAskedBeforeARenameWasReadDoesNotPlaceIt) {
    const std::string a = dir_ / "a", b = dir_ / "b";
    ASSERT_EQ(mkdir(a.c_str(), 0755), 0);
    const std::string moved = handle_key(a);
    ASSERT_FALSE(moved.empty());

    // The first read: a file made in a. The kernel is asked where a is.
    FanRecord made;
    made.mask = FAN_CREATE;
    made.dir = moved;
    made.name = "f";
    std::vector<FanRecord> records{made};
    BatchHistory history;
    history.build(records, paths_);
    // a is renamed, and the rename is read into the same batch.
    ASSERT_EQ(rename(a.c_str(), b.c_str()), 0);
    FanRecord renamed;
    renamed.mask = FAN_RENAME | FAN_ONDIR;
    renamed.dir = renamed.new_dir = root_;
    renamed.name = "a";
    renamed.new_name = "b";
    renamed.child = moved;
    records.push_back(renamed);
    history.build(records, paths_, true);

    std::string out;
    EXPECT_TRUE(history.resolve_at(moved, 0, out));
    EXPECT_EQ(out, a);  // when the file was made
    // The answer was given before the rename was read: it cannot say where
    // the rename took a.
    EXPECT_FALSE(history.placed_after(moved, 1, out)) << out;

    // Asked once the rename was read, it can.
    BatchHistory fresh;
    fresh.build(records, paths_);
    ASSERT_TRUE(fresh.placed_after(moved, 1, out));
    EXPECT_EQ(out, b);
}

// A directory made and removed before the batch's first read, whose records
// (one, merged by the kernel) ask nothing of it: a later read into the batch
// brings a record of what happened in it. The kernel cannot find it, and the
// stand-in path that the batch's own record gives it is what places that
// record; a read that neither moves nor deletes a directory still needs it.
TEST_F(BatchHistoryOnDisk, AReadIntoABatchPlacesARecordInADirectoryMadeAndRemovedBefore) {
    const std::string gone = dir_ / "gone";
    ASSERT_EQ(mkdir(gone.c_str(), 0755), 0);
    const std::string key = handle_key(gone);
    ASSERT_FALSE(key.empty());
    ASSERT_EQ(rmdir(gone.c_str()), 0);

    FanRecord made;
    made.mask = FAN_CREATE | FAN_DELETE | FAN_ONDIR;
    made.dir = root_;
    made.name = "gone";
    made.child = key;
    std::vector<FanRecord> records{made};
    BatchHistory history;
    history.build(records, paths_);
    FanRecord inside;
    inside.mask = FAN_CREATE;
    inside.dir = key;
    inside.name = "f";
    records.push_back(inside);
    EXPECT_TRUE(history.build(records, paths_, true));  // it asked where gone is

    std::string out;
    ASSERT_TRUE(history.resolve_at(key, 1, out));
    EXPECT_EQ(out, gone);
}

// A writer elsewhere on the filesystem, in a directory no batch has placed
// yet: once the batch's first read has asked where it is, what the writer
// queued meanwhile is dropped from the reads into the batch, as it is from
// later batches once the directory is remembered. (Kept, those records kept
// the batch reading a few at a time while the writer wrote.)
TEST_F(BatchHistoryOnDisk, ReadsIntoABatchDropWhatItsAnswersPlaceOutsideTheTree) {
    const std::string root = dir_ / "root", busy = dir_ / "busy";
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(busy.c_str(), 0755), 0);
    const std::string key = handle_key(busy);
    ASSERT_FALSE(key.empty());
    FanotifyMonitor monitor;
    monitor.start(root, 0, mount_.get());

    FanRecord write;
    write.mask = FAN_MODIFY;
    write.dir = key;
    write.name = "log";
    std::vector<FanRecord> records{write};
    // Nothing is known of busy before the batch asks.
    monitor.drop_foreign(records, 0, false);
    ASSERT_EQ(records.size(), 1u);
    monitor.date_batch(records);
    // The next read of the batch: the same writer again, and a write in a
    // directory the batch did not ask about, which stays.
    FanRecord unknown = write;
    unknown.dir = root_;
    records.push_back(write);
    records.push_back(unknown);
    monitor.drop_foreign(records, 1, true);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].dir, root_);

    // A batch of its own: the answers of the one before are of their time.
    std::vector<FanRecord> next{write};
    monitor.drop_foreign(next, 0, false);
    EXPECT_EQ(next.size(), 1u);
}

}  // namespace
