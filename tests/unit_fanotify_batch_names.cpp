// Which entries of a read batch are gone once it is read: hand-made records
// of one batch, each told whether what it names is still there to be asked.
#include <gtest/gtest.h>
#include <sys/fanotify.h>

#include <string>
#include <vector>

#include "backend/fanotify/batch_names.h"

namespace {

// A record of mask on entry name of directory dir (a rename also to
// new_name in new_dir).
FanRecord rec(uint64_t mask, std::string_view dir, std::string_view name, std::string_view new_dir = {},
              std::string_view new_name = {}) {
    FanRecord r;
    r.mask = mask;
    r.dir = dir;
    r.name = name;
    r.new_dir = new_dir;
    r.new_name = new_name;
    return r;
}

constexpr uint64_t written = FAN_CREATE | FAN_OPEN | FAN_MODIFY | FAN_CLOSE_WRITE;

TEST(BatchNames, EntriesRemovedLaterInTheBatchAreGone) {
    struct Case {
        const char *what;
        std::vector<FanRecord> records;
        std::vector<bool> gone, new_gone;
    };
    const Case cases[] = {
        {"made, renamed, deleted: each end is gone after its record",
         {rec(written, "D", "f"), rec(FAN_RENAME, "D", "f", "D", "g"), rec(FAN_DELETE, "D", "g")},
         {true, true, true},
         {false, true, false}},
        {"made and written, nothing after: asked",
         {rec(written, "D", "f"), rec(FAN_MODIFY, "D", "f")},
         {false, false},
         {false, false}},
        {"deleted, then made again: asked, as what is there now",
         {rec(FAN_MODIFY, "D", "f"), rec(FAN_DELETE, "D", "f"), rec(FAN_CREATE, "D", "f")},
         {false, false, false},
         {false, false, false}},
        {"renamed onto a name that is deleted later",
         {rec(FAN_RENAME, "D", "a", "E", "b"), rec(FAN_DELETE, "E", "b")},
         {true, true},
         {true, false}},
        {"the same name in another directory is another entry",
         {rec(FAN_MODIFY, "D", "f"), rec(FAN_DELETE, "E", "f")},
         {false, true},
         {false, false}},
        {"made and deleted in one record: which came last is not known",
         {rec(FAN_MODIFY, "D", "f"), rec(FAN_CREATE | FAN_DELETE, "D", "f")},
         {false, false},
         {false, false}},
        {"a directory's own record names no entry",
         {rec(FAN_ATTRIB | FAN_ONDIR, "D", "."), rec(FAN_DELETE | FAN_ONDIR, "P", ".")},
         {false, false},
         {false, false}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        BatchNames names;
        names.build(c.records);
        for (size_t t = 0; t < c.records.size(); ++t) {
            EXPECT_EQ(names.gone(t), c.gone[t]) << "record " << t;
            EXPECT_EQ(names.new_gone(t), c.new_gone[t]) << "record " << t;
        }
        EXPECT_FALSE(names.gone(c.records.size()));  // beyond the batch: nothing known
    }
}

}  // namespace
