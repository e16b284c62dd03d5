// The event types one merged fanotify record is split into, and their order.
#include <gtest/gtest.h>

#include <sys/fanotify.h>

#include <cstdint>
#include <vector>

#include "backend/fanotify/fanotify_split.h"
#include "trawlet.h"

namespace {

TEST(FanotifySplit, TypesInLifeOrder) {
    struct Case {
        const char *what;
        uint64_t mask;
        bool relinked;
        std::vector<int> types;
    };
    constexpr uint64_t whole_life = FAN_CREATE | FAN_OPEN | FAN_ACCESS | FAN_MODIFY | FAN_ATTRIB |
                                    FAN_CLOSE_WRITE | FAN_CLOSE_NOWRITE | FAN_DELETE;
    const Case cases[] = {
        {"nothing", 0, false, {}},
        {"file created", FAN_CREATE, false, {FSE_CREATE_FILE}},
        {"directory created", FAN_CREATE | FAN_ONDIR, false, {FSE_CREATE_DIR}},
        {"directory deleted", FAN_DELETE | FAN_ONDIR, false, {FSE_DELETE}},
        {"read", FAN_ACCESS, false, {FSE_STAT_CHANGED}},
        {"directory listed: only its closing shows",
         FAN_OPEN | FAN_ACCESS | FAN_CLOSE_NOWRITE | FAN_ONDIR,
         false,
         {FSE_CLOSE}},
        {"directory attributes", FAN_ATTRIB | FAN_ONDIR, false, {FSE_STAT_CHANGED}},
        // The kernel's bits run ACCESS, MODIFY, ATTRIB, CLOSE_WRITE,
        // CLOSE_NOWRITE, OPEN, ..., CREATE, DELETE: the order reported is
        // not theirs.
        {"a whole life, merged",
         whole_life,
         false,
         {FSE_CREATE_FILE, FSE_OPEN, FSE_STAT_CHANGED, FSE_CONTENT_MODIFIED, FSE_STAT_CHANGED,
          FSE_CLOSE_WRITABLE, FSE_CLOSE, FSE_DELETE}},
        {"written by an open descriptor, then touched",
         FAN_MODIFY | FAN_ATTRIB | FAN_CLOSE_WRITE,
         false,
         {FSE_CONTENT_MODIFIED, FSE_STAT_CHANGED, FSE_CLOSE_WRITABLE}},
        {"created, then deleted", FAN_CREATE | FAN_DELETE, false, {FSE_CREATE_FILE, FSE_DELETE}},
        {"deleted, then linked anew", FAN_CREATE | FAN_DELETE, true, {FSE_DELETE, FSE_CREATE_FILE}},
        {"deleted, then created and written anew",
         FAN_CREATE | FAN_OPEN | FAN_MODIFY | FAN_CLOSE_WRITE | FAN_DELETE,
         true,
         {FSE_DELETE, FSE_CREATE_FILE, FSE_OPEN, FSE_CONTENT_MODIFIED, FSE_CLOSE_WRITABLE}},
        {"directory deleted, then made anew",
         FAN_CREATE | FAN_DELETE | FAN_ONDIR,
         true,
         {FSE_DELETE, FSE_CREATE_DIR}},
        // The rule needs both ends: without a creation there is nothing to
        // come after the deletion, without a deletion nothing to put first.
        {"relinked without a creation", FAN_OPEN | FAN_DELETE, true, {FSE_OPEN, FSE_DELETE}},
        {"relinked without a deletion", FAN_CREATE | FAN_OPEN, true, {FSE_CREATE_FILE, FSE_OPEN}},
        {"overflow and rename are not split", FAN_Q_OVERFLOW | FAN_RENAME, false, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(split_record(c.mask, c.relinked), c.types);
    }
}

}  // namespace
