// The start-up walk of the inotify monitor on an in-memory tree
// (support/fake_kernel_tree.h): every directory ends up watched, however the
// walk reached it (from its parent's listing, by its path past the listings
// it holds, or by its stat alone when that shows it holds no subdirectory),
// and what the walk itself did leaves nothing expected behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "backend/inotify/inotify_monitor.h"
#include "common/fd.h"
#include "fake_kernel_tree.h"
#include "monitor_drain.h"
#include "trawlet.h"

namespace {

const std::string tree = "/quiet-walk";

std::vector<std::string> told;

// The closes told of paths in the tree (the close a directory's own watch
// sees is named otherwise).
bool sink(FileMonitor *, FileMonitorEvent *ev) {
    if (ev->file != nullptr && ev->type == FSE_CLOSE && std::string_view(ev->file).rfind(tree, 0) == 0)
        told.emplace_back(ev->file);
    return true;
}

// A fake tree with a monitor on it.
struct Walk {
    Walk() {
        told.clear();
        EXPECT_TRUE(k.mkdir(tree));
        fm.root = tree.c_str();
        fm.running = 1;
    }

    // Makes a directory, dated long before the walk: only what happens
    // during the walk makes it list a directory again.
    bool mkdir(const std::string &path) {
        made.push_back(path);
        return k.mkdir(path);
    }

    void start() {
        for (const std::string &dir : made) k.set_mtime(dir, timespec{1, 0});
        k.set_mtime(tree, timespec{1, 0});
        ASSERT_TRUE(mon.stream().open());
        ASSERT_EQ(mon.watch_tree(tree.c_str()), 0);
        drain();
    }

    void drain() {
        if (!tst::drain(mon, fm, sink, 10000)) ADD_FAILURE() << "the monitor never caught up";
    }

    // Every directory of the tree has a watch, and the monitor counts them.
    void all_watched() const {
        EXPECT_EQ(k.watches(), k.directories(tree));
        EXPECT_EQ(mon.watched(), k.directories(tree));
    }

    tst::FakeKernelTree k;  // first: the monitor's stream is gone before it
    InotifyMonitor mon;
    FileMonitor fm{};
    std::vector<std::string> made;
};

// A subdirectory made in a directory the walk did not list, after its stat
// and before its watch: the stat after the watch finds it, by the
// directory's time or, when that time is dated before the walk began, by its
// links.
TEST(QuietWalk, SubdirectoryMadeInAnUnlistedDirectoryBeforeItsWatch) {
    struct Case {
        const char *name;
        bool dated_before;
    };
    for (const Case c : {Case{"changed since", false}, Case{"dated before the walk", true}}) {
        SCOPED_TRACE(c.name);
        Walk w;
        const std::string leaf = tree + "/a/leaf";
        ASSERT_TRUE(w.mkdir(tree + "/a") && w.mkdir(leaf));
        w.k.on_asked(leaf, [&] {
            ASSERT_TRUE(w.k.mkdir(leaf + "/new") && w.k.mkdir(leaf + "/new/deeper"));
            if (c.dated_before) w.k.set_mtime(leaf, timespec{1, 0});
        });
        w.start();
        w.all_watched();
    }
}

// Deeper than the walk holds listings open: the rest is reached by its path.
TEST(QuietWalk, TreeDeeperThanTheListingsHeld) {
    Walk w;
    std::string dir = tree;
    for (int level = 0; level < 80; ++level) {
        dir += "/d" + std::to_string(level);
        ASSERT_TRUE(w.mkdir(dir) && w.mkdir(dir + "/side"));
    }
    w.start();
    w.all_watched();
}

// The root's subdirectories the walk listed and those it did not: a listing
// of either afterwards, by anyone, is reported, its close included; nothing
// the walk expected of its own listings is left to swallow it.
TEST(QuietWalk, ListingsAfterTheWalkAreReported) {
    Walk w;
    ASSERT_TRUE(w.mkdir(tree + "/listed") && w.mkdir(tree + "/listed/sub") && w.mkdir(tree + "/unlisted"));
    w.start();
    w.all_watched();
    told.clear();
    for (const char *name : {"listed", "unlisted"}) {
        const UniqueFd dir(w.k.open_dir(AT_FDCWD, tree + "/" + name));
        std::vector<DirEntry> entries;
        ASSERT_TRUE(dir && w.k.list_dir(dir.get(), entries, false));
    }
    w.drain();
    w.mon.flush_pending(&w.fm, sink);
    w.mon.catch_up(&w.fm, sink);
    const std::vector<std::string> want{tree + "/listed", tree + "/unlisted"};
    EXPECT_EQ(told, want);
}

}  // namespace
