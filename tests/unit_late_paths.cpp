// The pieces that keep a late notification's path true: the renames followed
// since it was queued, the closes a listing still owes across a rename, the
// bounded store of what is held back, and the moves of a directory found
// ahead of the stream.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "backend/inotify/expected_closes.h"
#include "backend/inotify/held_back.h"
#include "backend/inotify/moves_ahead.h"
#include "backend/inotify/notification_stream.h"
#include "backend/inotify/rename_log.h"
#include "backend/inotify/watch_registry.h"
#include "files.h"
#include "numbered.h"
#include "temp_dir.h"

namespace {

using tst::TempDir;
using tst::write_file;

TEST(RenameLog, UndoesOnlyTheRenamesAfterThePosition) {
    RenameLog log;
    log.add(100, "/t/a", "/t/b");    // a -> b at 100
    log.add(200, "/t/b/c", "/t/c");  // then b/c -> c at 200
    log.add(300, "/t/x", "/t/x");    // no move at all: ignored
    struct Case {
        uint64_t at;
        std::string now;
        std::string then;
    };
    const Case cases[] = {
        {50, "/t/c/f", "/t/a/c/f"},                               // before both
        {150, "/t/c/f", "/t/b/c/f"},                              // between them
        {250, "/t/c/f", "/t/c/f"},                                // after both
        {50, "/t/b/g", "/t/a/g"},    {50, "/t/bc/g", "/t/bc/g"},  // a name that only begins like one
        {50, "/t/b", "/t/a"},                                     // the directory itself
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.now + " at " + std::to_string(c.at));
        std::string p = c.now;
        log.date(c.at, p);
        EXPECT_EQ(p, c.then);
    }
}

TEST(ExpectedCloses, ARenameCarriesOnlyTheListingsThatBeganBeforeIt) {
    ExpectedCloses closes;
    closes.expect(1, "d", 10);  // listed before the rename at 20
    closes.expect(1, "d", 30);  // listed after it, by the name it had then
    closes.moved(1, "d", 20, 2, "e");
    EXPECT_TRUE(closes.take(2, "e"));
    EXPECT_FALSE(closes.take(2, "e"));
    EXPECT_TRUE(closes.take(1, "d"));
    EXPECT_TRUE(closes.empty());

    // Out of the tree: what it still owed is let go.
    closes.expect(1, "d", 10);
    closes.moved(1, "d", 20, -1, {});
    EXPECT_FALSE(closes.take(1, "d"));
    EXPECT_TRUE(closes.empty());
}

// Past the bound a record is not kept (the caller tells it, marked, or
// counts it lost), except the end of a watch: one a watch, and needed to
// forget it.
TEST(HeldBack, KeepsInOrderUpToItsBoundAndAWatchsEndPastIt) {
    HeldBack held;
    alignas(inotify_event) char buf[sizeof(inotify_event) + 16] = {};
    auto *ie = reinterpret_cast<inotify_event *>(buf);
    ie->wd = 7;
    ie->len = 16;
    size_t kept = 0;
    while (held.keep(ie, kept)) ++kept;
    EXPECT_EQ(kept, HeldBack::max_bytes / sizeof(buf));
    EXPECT_FALSE(held.keep(ie, 0));
    EXPECT_EQ(held.take_dropped(), 0u);
    held.lost();
    held.lost();
    EXPECT_EQ(held.take_dropped(), 2u);
    EXPECT_EQ(held.take_dropped(), 0u);
    ie->mask = IN_IGNORED;
    EXPECT_TRUE(held.keep(ie, kept));
    ie->mask = 0;
    const std::vector<HeldBack::Record> all = held.take();
    ASSERT_EQ(all.size(), kept + 1);
    EXPECT_EQ(all.back().event()->mask, uint32_t(IN_IGNORED));
    EXPECT_EQ(all[kept - 1].position, kept - 1);
    EXPECT_EQ(all.front().event()->wd, 7);
    EXPECT_TRUE(held.empty());
    EXPECT_TRUE(held.keep(ie, 0));  // room again
}

// A walk that finds a directory again looks for its last move among what
// the kernel still holds, too, not only among what was read.
TEST(MovesAhead, TheLastMoveBeforeAWalkIsLookedForInTheKernelsQueue) {
    TempDir tmp;
    ASSERT_EQ(mkdir((tmp / "d").c_str(), 0755), 0);
    NotificationStream stream;
    ASSERT_TRUE(stream.open());
    const int wd = stream.add_watch(tmp / "d", IN_MOVE_SELF | IN_CREATE | IN_ONLYDIR | IN_DONT_FOLLOW);
    ASSERT_GE(wd, 0);
    WatchRegistry reg;
    const int node = reg.add(wd, WatchRegistry::none, tmp / "d");
    MovesAhead moves(reg, stream);
    // Its move (at 0), a file made in it (at 16, with its name), its next move
    // (at 48), all still in the kernel's queue.
    ASSERT_EQ(rename((tmp / "d").c_str(), (tmp / "e").c_str()), 0);
    write_file(tmp / "e/x", "x");
    ASSERT_EQ(rename((tmp / "e").c_str(), (tmp / "f").c_str()), 0);
    ASSERT_EQ(stream.queued(), 64u);
    EXPECT_EQ(moves.last_move_before_walk(node), 48u);
}

// A walk drops the kernel's creations of what it found from the backlog: what
// comes after keeps its position, which the rename histories, the listing
// closes and the own accesses compare.
TEST(NotificationStream, FilteringTheBacklogMovesNoPosition) {
    TempDir tmp;
    NotificationStream stream;
    ASSERT_TRUE(stream.open());
    ASSERT_GE(stream.add_watch(tmp.path(), IN_CREATE | IN_ONLYDIR | IN_DONT_FOLLOW), 0);
    // Three creations of 32 bytes each: at 0, 32 and 64.
    for (const char *name : {"a", "b", "c"}) write_file(tmp / name, "");
    stream.spill(true);
    stream.filter_backlog([](const inotify_event &, std::string_view name) { return name != "b"; });
    NotificationStream::Batch batch;
    ASSERT_EQ(stream.next_batch(batch), 96);
    std::vector<std::pair<std::string, uint64_t>> seen;
    NotificationStream::for_each(batch, [&](const inotify_event *ie, uint64_t position) {
        seen.emplace_back(is_filler(ie) ? "filler" : std::string(notification_name(ie)), position);
        return true;
    });
    const std::vector<std::pair<std::string, uint64_t>> want = {{"a", 0}, {"filler", 32}, {"c", 64}};
    EXPECT_EQ(seen, want);
}

// An IN_MOVE_SELF is told by its rename when the last notification before it
// is a directory's moved-from or moved-to; the IN_ATTRIB of the entry the
// rename replaced, which the kernel queues between them, keeps that.
TEST(MovesAhead, AfterADirectoryMoveTheReplacedEntrysAttribKeepsTheMoveTold) {
    struct Case {
        bool before;
        uint32_t mask;
        uint32_t len;  // 0: of the watched directory itself
        bool after;
        int wd = 1;
    };
    const Case cases[] = {
        {false, IN_MOVED_FROM | IN_ISDIR, 16, true},
        {false, IN_MOVED_TO | IN_ISDIR, 16, true},
        {false, IN_MOVED_TO, 16, false},  // a file's
        {true, IN_ATTRIB | IN_ISDIR, 0, true},
        {false, IN_ATTRIB | IN_ISDIR, 0, false},
        {true, IN_ATTRIB | IN_ISDIR, 16, false},  // of an entry, not of the replaced one itself
        {true, IN_ATTRIB, 0, false},
        {true, 0, 16, true, -1},  // a filler
        {true, IN_MODIFY, 16, false},
        {true, IN_MOVE_SELF, 0, false},
    };
    for (const Case &c : cases) {
        inotify_event ie{};
        ie.wd = c.wd;
        ie.mask = c.mask;
        ie.len = c.len;
        EXPECT_EQ(MovesAhead::after_dir_move(c.before, ie), c.after) << std::hex << c.mask << " " << c.before;
    }
}

// A full log lets its oldest rename go: what is older than that rename can no
// longer be dated, and says so; what is newer still is.
TEST(RenameLog, WhenFullWhatIsOlderThanTheRenameLetGoIsNotDated) {
    RenameLog log;
    testing::internal::CaptureStderr();
    for (uint64_t i = 0; i <= RenameLog::max_renames; ++i)
        log.add(100 + i, "/t/a" + std::to_string(i), "/t/b" + std::to_string(i));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Warning: directory renames while events are held back are more than can be kept"),
              std::string::npos)
        << err;
    std::string p = "/t/b5/f";
    EXPECT_FALSE(log.date(50, p));  // before the rename at 100, which was let go
    p = "/t/b5/f";
    EXPECT_TRUE(log.date(101, p));
    EXPECT_EQ(p, "/t/a5/f");
    log.clear();
    EXPECT_TRUE(log.date(50, p));
}

// Adoptions that do not fit are not kept: until the monitor has caught up,
// every path dated through them is marked, and the run is told once.
TEST(MovesAhead, WhenFullEveryPathIsOfAPlaceUnknownUntilCaughtUp) {
    WatchRegistry reg;
    const int root = reg.add(1, WatchRegistry::none, "/t");
    const int old_parent = reg.add(2, root, "p");
    const int node = reg.add(3, root, "d");
    NotificationStream stream;  // not open: the horizon is 0
    MovesAhead moves(reg, stream);
    const auto never = [](int) { return false; };
    std::string full = "/t/d/f";
    EXPECT_FALSE(moves.date_path(node, full, nullptr, never));
    testing::internal::CaptureStderr();
    for (size_t i = 0; i <= 4096; ++i)
        moves.adopted(node, old_parent, tst::numbered("d", static_cast<long long>(i)));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "Warning: directories found ahead of their moves are more than can be kept; paths of events "
              "until the monitor catches up are marked unknown\n");
    full = "/t/p/f";
    EXPECT_TRUE(moves.date_path(old_parent, full, nullptr, never));
    EXPECT_TRUE(moves.before_unseen_move(2));
    moves.drop_adoptions();
    full = "/t/p/f";
    EXPECT_FALSE(moves.date_path(old_parent, full, nullptr, never));
    EXPECT_FALSE(moves.before_unseen_move(2));
}

}  // namespace
