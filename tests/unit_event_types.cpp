// The event types -e names, and what they leave out of each backend's kernel
// mask.
#include <gtest/gtest.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>

#include <string>
#include <vector>

#include "backend/fanotify/fanotify_mask.h"
#include "backend/fanotify/fanotify_monitor.h"
#include "backend/inotify/watch_mask.h"
#include "event_types.h"
#include "trawlet.h"

namespace {

// The order counts: wanted() reports types in it, and the tables below list theirs the same way.
// FSE_EXCHANGE is missing because no name selects it.
const int all_types[] = {FSE_CREATE_FILE,      FSE_CREATE_DIR,   FSE_DELETE, FSE_RENAME,
                         FSE_CONTENT_MODIFIED, FSE_STAT_CHANGED, FSE_OPEN,   FSE_CLOSE,
                         FSE_CLOSE_WRITABLE,   FSE_UNKNOWN};

std::vector<int> wanted(const EventTypes &t) {
    std::vector<int> v;
    for (const int type : all_types)
        if (t.wants(type)) v.push_back(type);
    return v;
}

TEST(EventTypes, ListsAndTheirTypes) {
    struct Case {
        const char *list;
        std::vector<int> types;
    };
    // Case does not matter, some types have two names, and create stands for two types. Naming a
    // type twice changes nothing. The last list is in another order than all_types and still gives
    // the same result, since a set has no order.
    const Case cases[] = {
        {"delete", {FSE_DELETE}},
        {"create_file", {FSE_CREATE_FILE}},
        {"create_dir", {FSE_CREATE_DIR}},
        {"create", {FSE_CREATE_FILE, FSE_CREATE_DIR}},
        {"rename", {FSE_RENAME}},
        {"content_modified", {FSE_CONTENT_MODIFIED}},
        {"modify", {FSE_CONTENT_MODIFIED}},
        {"stat_changed", {FSE_STAT_CHANGED}},
        {"attrib", {FSE_STAT_CHANGED}},
        {"open", {FSE_OPEN}},
        {"close", {FSE_CLOSE}},  // not the close of a file open for writing
        {"close_writable", {FSE_CLOSE_WRITABLE}},
        {"unknown", {FSE_UNKNOWN}},
        {"DELETE,Rename", {FSE_DELETE, FSE_RENAME}},
        {"create,create_file", {FSE_CREATE_FILE, FSE_CREATE_DIR}},
        {"modify,attrib,open,close,close_writable,unknown,create,delete,rename",
         std::vector<int>(std::begin(all_types), std::end(all_types))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.list);
        EventTypes t;
        // A list that is accepted must leave this string alone.
        std::string bad = "untouched";
        ASSERT_TRUE(t.add_list(c.list, bad));
        EXPECT_EQ(bad, "untouched");
        EXPECT_FALSE(t.everything());
        EXPECT_EQ(wanted(t), c.types);
        EXPECT_FALSE(t.wants(FSE_EXCHANGE));  // no name: never once narrowed
    }
}

TEST(EventTypes, UnknownNamesAreRefusedByName) {
    struct Case {
        const char *list;
        const char *bad;
    };
    // Names must match whole: no prefix, no longer word, no blanks trimmed. An empty piece is
    // refused too, at the beginning, middle or end, and is reported as an empty name. The bad name
    // comes back byte for byte, even when it is not UTF-8.
    const Case cases[] = {
        {"remove", "remove"},
        {"delete,remove,create", "remove"},
        {"FSE_DELETE", "FSE_DELETE"},  // the prefix is not part of the name
        {"delete,", ""},
        {",delete", ""},
        {"delete,,create", ""},
        {"", ""},
        {" delete", " delete"},
        {"delet", "delet"},
        {"deletes", "deletes"},
        {"exchange", "exchange"},
        {"create\xff", "create\xff"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.list);
        EventTypes t;
        std::string bad;
        // The set is narrowed to one type first, so that a list refused halfway shows: of
        // "delete,remove,create" not even the delete before the bad name may be added.
        ASSERT_TRUE(t.add_list("open", bad));
        EXPECT_FALSE(t.add_list(c.list, bad));
        EXPECT_EQ(bad, c.bad);
        EXPECT_EQ(wanted(t), std::vector<int>{FSE_OPEN});  // as it was
    }
}

TEST(EventTypes, WithoutAListEverythingAndListsAddUp) {
    EventTypes t;
    EXPECT_TRUE(t.everything());
    EXPECT_EQ(wanted(t).size(), std::size(all_types));
    EXPECT_TRUE(t.wants(FSE_EXCHANGE));
    std::string bad;
    // The first list narrows the set from everything to its own types; from then on lists add to
    // it.
    ASSERT_TRUE(t.add_list("delete", bad));
    ASSERT_TRUE(t.add_list("open", bad));
    // The parentheses keep the macro from taking the comma inside the braces as one between its
    // arguments.
    EXPECT_EQ(wanted(t), (std::vector<int>{FSE_DELETE, FSE_OPEN}));
}

// The run's own set decides the masks: put back as it was afterwards.
class Masks : public testing::Test {
protected:
    // Runs after a failed assertion too, so a narrowed set cannot leak into other tests.
    void TearDown() override { run_event_types() = EventTypes(); }
    static void only(const char *list) {
        std::string bad;
        // Starts from a new set, because lists add up and the case before would still count.
        run_event_types() = EventTypes();
        ASSERT_TRUE(run_event_types().add_list(list, bad)) << bad;
    }
};

TEST_F(Masks, InotifyKeepsWhatTheTreeNeeds) {
    // Has to come before the first only(), while the set still wants everything.
    EXPECT_EQ(inotify_watch_mask(), static_cast<uint32_t>(IN_ALL_EVENTS));
    constexpr uint32_t tree = IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF |
                              IN_MOVE_SELF | IN_ATTRIB | IN_CLOSE_NOWRITE;
    struct Case {
        const char *list;
        uint32_t mask;
    };
    // Closes without writing and attribute changes are in tree already, so "close" adds no bit and
    // "attrib" adds just IN_ACCESS. The last row adds four bits to the eight of tree, which makes
    // all twelve of IN_ALL_EVENTS.
    const Case cases[] = {
        {"delete", tree},
        {"create,rename,close", tree},
        {"modify", tree | IN_MODIFY},
        {"attrib", tree | IN_ACCESS},  // a read is a stat change too
        {"open", tree | IN_OPEN},
        {"close_writable", tree | IN_CLOSE_WRITE},
        {"modify,attrib,open,close_writable", IN_ALL_EVENTS},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.list);
        only(c.list);
        EXPECT_EQ(inotify_watch_mask(), c.mask);
    }
}

TEST_F(Masks, FanotifyKeepsCreationsDeletionsAndRenames) {
    const uint64_t full = fan_event_mask();
    EXPECT_EQ(fan_wanted_mask(full), full);
    // FAN_ONDIR is a flag and not an event: without it the kernel would leave out events on
    // directories.
    constexpr uint64_t tree = FAN_CREATE | FAN_DELETE | FAN_RENAME | FAN_ONDIR;
    struct Case {
        const char *list;
        uint64_t mask;
    };
    // Unlike with inotify, tree has no bits for attributes or closes, so "attrib" and "close" add
    // their own. "unknown" adds none. The last row shows that full has no bit beyond tree and
    // these names.
    const Case cases[] = {
        {"delete", tree},
        {"create,rename,unknown", tree},
        {"modify", tree | FAN_MODIFY},
        {"attrib", tree | FAN_ATTRIB | FAN_ACCESS},
        {"open", tree | FAN_OPEN},
        {"close", tree | FAN_CLOSE_NOWRITE},
        {"close_writable", tree | FAN_CLOSE_WRITE},
        {"modify,attrib,open,close,close_writable", full},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.list);
        only(c.list);
        EXPECT_EQ(fan_wanted_mask(full), c.mask);
    }
}

}  // namespace
