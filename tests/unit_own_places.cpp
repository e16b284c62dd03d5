// The monitor's own output files: the list the front end keeps (bounded
// however many reopens come) and where the inotify backend follows each of
// them, fed hand-made notifications in the stream's order.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "backend/inotify/own_places.h"
#include "own_output.h"
#include "temp_dir.h"

namespace {

using tst::TempDir;

constexpr int dir_wd = 5;
constexpr int other_wd = 6;

// A notification as the monitor hands it on: header and name.
struct Note {
    int wd;
    uint32_t mask;
    std::string name;
    uint32_t cookie = 0;
};

class OwnPlacesTest : public testing::Test {
protected:
    // An own output file open in the temporary directory, placed by the
    // fake world at (dir_wd, name).
    uint64_t add(const std::string &name, bool created = false) {
        const int fd = open((dir / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        const uint64_t id = outputs.add(fd, true, created);
        where[outputs.find(id)->fd.get()] = name;
        close(fd);
        return id;
    }
    // Feeds n; true when it was claimed as the own files'.
    bool feed(const Note &n) {
        inotify_event ie{};
        ie.wd = n.wd;
        ie.mask = n.mask;
        ie.cookie = n.cookie;
        return places.claims(ie, n.name, position++);
    }

    TempDir dir;
    OwnOutputs outputs;
    std::unordered_map<int, std::string> where;  // fd -> name in dir_wd
    uint64_t position = 0;
    uint64_t horizon = 1000;
    OwnPlaces places{outputs, OwnPlaces::World{[this](int fd, OwnPlaces::Place &out) {
                                                   const auto it = where.find(fd);
                                                   if (it == where.end()) return false;
                                                   out = {dir_wd, it->second};
                                                   return true;
                                               },
                                               [this] { return horizon; }}};
};

// Each step of a file's life, in the stream's order: what is the own file's
// is claimed, what is another file's is not.
TEST_F(OwnPlacesTest, FollowsRenamesAndDeletionsInStreamOrder) {
    add("log");
    struct Step {
        Note note;
        bool claimed;
        const char *why;
    };
    const Step steps[] = {
        {{dir_wd, IN_MODIFY, "log"}, true, "its own write"},
        {{dir_wd, IN_ACCESS, "log"}, true, "a reader's read"},
        {{dir_wd, IN_OPEN, "other"}, false, "another file"},
        {{other_wd, IN_OPEN, "log"}, false, "the same name in another directory"},
        {{dir_wd, IN_MOVED_FROM, "log", 7}, true, "renamed away"},
        {{dir_wd, IN_MOVED_TO, "log.1", 7}, true, "to log.1"},
        {{dir_wd, IN_CREATE, "log"}, false, "a new file at the old name"},
        {{dir_wd, IN_MODIFY, "log"}, false, "written by someone else"},
        {{dir_wd, IN_MODIFY, "log.1"}, true, "its write under the new name"},
        {{dir_wd, IN_MOVED_FROM, "log.1", 8}, true, "renamed again"},
        {{other_wd, IN_MOVED_TO, "kept", 9}, false, "another rename ends nowhere near it"},
        {{other_wd, IN_MOVED_TO, "kept", 8}, true, "into another directory"},
        {{other_wd, IN_CLOSE_NOWRITE, "kept"}, true, "a reader's close there"},
        {{other_wd, IN_DELETE, "kept"}, true, "deleted"},
        {{other_wd, IN_MODIFY, "kept"}, true, "written on under its last name"},
        {{other_wd, IN_CREATE, "kept"}, false, "a new file at its last name"},
        {{other_wd, IN_DELETE, "kept"}, false, "which is deleted"},
        {{other_wd, IN_MODIFY, "kept"}, true, "the own file written again"},
    };
    for (const Step &s : steps) EXPECT_EQ(feed(s.note), s.claimed) << s.why;
}

// Out of the tree: a moved-from alone leaves it without a place, and what
// comes later under the old name is someone else's.
TEST_F(OwnPlacesTest, MovedOutOfTheTreeHasNoPlace) {
    add("log");
    EXPECT_TRUE(feed({dir_wd, IN_MOVED_FROM, "log", 3}));
    EXPECT_FALSE(feed({dir_wd, IN_CREATE, "log"}));
    EXPECT_FALSE(feed({dir_wd, IN_MODIFY, "log"}));
}

// Another file moved onto its name: that arrival is reported, the own file
// has lost the name; what comes under it then cannot be told apart and is
// not reported, once said.
TEST_F(OwnPlacesTest, AnotherFileMovedOntoItsName) {
    add("log");
    EXPECT_FALSE(feed({dir_wd, IN_MOVED_FROM, "new", 4}));
    EXPECT_FALSE(feed({dir_wd, IN_MOVED_TO, "log", 4}));
    testing::internal::CaptureStderr();
    EXPECT_TRUE(feed({dir_wd, IN_MODIFY, "log"}));
    EXPECT_TRUE(feed({dir_wd, IN_ACCESS, "log"}));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Warning: events of the file named log are not reported while a deleted file the monitor "
              "writes to had that name\n");
    EXPECT_TRUE(outputs.take_suspicion());
}

// A rotation: the old file is moved away, a reopen makes a new one at the
// name; what the stream still holds of the old name before the new one's
// creation is the old file's, which is forgotten once the stream passes its
// close.
TEST_F(OwnPlacesTest, RotationPlacesTheNewFileByItsCreation) {
    const uint64_t old = add("log");
    EXPECT_TRUE(feed({dir_wd, IN_MODIFY, "log"}));  // read the list
    const uint64_t made = add("log", true);
    outputs.close(old);
    horizon = position + 4;  // the close lies within what is queued
    EXPECT_TRUE(feed({dir_wd, IN_MOVED_FROM, "log", 11}));
    EXPECT_TRUE(feed({dir_wd, IN_MOVED_TO, "log.1", 11}));
    EXPECT_TRUE(feed({dir_wd, IN_CREATE, "log"}));
    EXPECT_TRUE(feed({dir_wd, IN_CLOSE_WRITE, "log.1"}));
    EXPECT_NE(outputs.find(old), nullptr);
    // Past the close: the old file is forgotten, and a reader of it is
    // reported again; the new one stays the monitor's.
    EXPECT_FALSE(feed({dir_wd, IN_OPEN, "log.1"}));
    EXPECT_EQ(outputs.find(old), nullptr);
    EXPECT_TRUE(feed({dir_wd, IN_MODIFY, "log"}));
    EXPECT_NE(outputs.find(made), nullptr);
}

// However many reopens come while the stream is idle, the list keeps the
// open files and at most max_closed closed ones; catching up forgets those
// whose close lies behind.
TEST_F(OwnPlacesTest, TheListDoesNotGrowWithReopens) {
    uint64_t current = add("log");
    EXPECT_FALSE(feed({dir_wd, IN_OPEN, "x"}));
    for (int i = 0; i < 100; ++i) {
        const uint64_t next = add("log", true);
        outputs.close(current);
        current = next;
    }
    EXPECT_EQ(outputs.files().size(), 1 + OwnOutputs::max_closed);
    places.caught_up(horizon);
    ASSERT_EQ(outputs.files().size(), 1u);
    EXPECT_EQ(outputs.files()[0].id, current);
}

// A rescan gives new watches: places are taken anew from where the files
// are, and closed files are let go.
TEST_F(OwnPlacesTest, RelocatedAfterARescan) {
    const uint64_t old = add("log");
    EXPECT_TRUE(feed({dir_wd, IN_MODIFY, "log"}));
    add("log.new", true);
    outputs.close(old);
    places.relocate();
    EXPECT_EQ(outputs.find(old), nullptr);
    EXPECT_TRUE(feed({dir_wd, IN_MODIFY, "log.new"}));  // no creation awaited
    EXPECT_FALSE(feed({dir_wd, IN_MODIFY, "log"}));
}

}  // namespace
