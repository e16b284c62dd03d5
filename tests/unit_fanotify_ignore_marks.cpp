// When busy directories outside the tree get ignore marks, and when the
// marks are taken away again: hand-made records of dropped directories, and
// a fake kernel that says where each directory is now and keeps the marks.
#include <gtest/gtest.h>
#include <sys/fanotify.h>

#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "backend/fanotify/ignore_marks.h"

namespace {

class FakeKernel final : public IgnoreMarks::Kernel {
public:
    int add(std::string_view key) override {
        ++adds;
        if (answer != 0) return answer;
        marks.insert(std::string(key));
        return 0;
    }
    void remove(std::string_view key) override { marks.erase(std::string(key)); }
    void remove_all() override {
        ++flushes;
        marks.clear();
    }
    bool where(std::string_view key, std::string &out) override {
        const auto it = now.find(std::string(key));
        if (it == now.end()) return false;
        out = it->second;
        return true;
    }

    int answer = 0;  // what add() says
    int adds = 0, flushes = 0;
    std::set<std::string> marks;
    std::map<std::string, std::string> now;  // where each directory is now
};

FanRecord rec(uint64_t mask, std::string_view dir, std::string_view name = "f") {
    FanRecord r;
    r.mask = mask;
    r.dir = dir;
    r.name = name;
    return r;
}

class IgnoreMarksTest : public ::testing::Test {
protected:
    void SetUp() override { marks_.start(&kernel_, "/r"); }

    // Hands over records of dir until it is due, and marks it at path: the
    // number of records it took.
    uint32_t make_busy(const std::string &dir, const std::string &path) {
        for (uint32_t n = 1; n <= 10 * IgnoreMarks::busy_records; ++n)
            if (marks_.dropped(rec(FAN_MODIFY, dir))) {
                marks_.mark(dir, path);
                return n;
            }
        return 0;
    }

    FakeKernel kernel_;
    IgnoreMarks marks_;
};

// Only records that the mask would keep out count towards a mark: a
// rename or anything of a directory never does, so the tree of directories
// is always read.
TEST_F(IgnoreMarksTest, OnlyContentRecordsOfFilesCount) {
    struct Case {
        const char *what;
        uint64_t mask;
        bool counts;
    };
    const Case cases[] = {
        {"a file made, written and closed", FAN_CREATE | FAN_OPEN | FAN_MODIFY | FAN_CLOSE_WRITE, true},
        {"a file read", FAN_OPEN | FAN_ACCESS | FAN_CLOSE_NOWRITE, true},
        {"a file's attributes, then deleted", FAN_ATTRIB | FAN_DELETE, true},
        {"a file renamed", FAN_RENAME, false},
        {"a file written and renamed (merged)", FAN_MODIFY | FAN_RENAME, false},
        {"a subdirectory made", FAN_CREATE | FAN_ONDIR, false},
        {"a subdirectory listed", FAN_OPEN | FAN_CLOSE_NOWRITE | FAN_ONDIR, false},
        {"the queue overflowed", FAN_Q_OVERFLOW, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(IgnoreMarks::covers(rec(c.mask, "D")), c.counts);
        IgnoreMarks fresh;
        fresh.start(&kernel_, "/r");
        bool due = false;
        for (uint32_t i = 0; i < IgnoreMarks::busy_records && !due; ++i)
            due = fresh.dropped(rec(c.mask, "D"));
        EXPECT_EQ(due, c.counts);
    }
    EXPECT_FALSE(IgnoreMarks::covers(rec(FAN_MODIFY, "")));
}

TEST_F(IgnoreMarksTest, ADirectoryIsMarkedOnceBusyAndOnlyOutsideTheRootAndNotAboveIt) {
    struct Case {
        const char *path;
        bool marked;
    };
    const Case cases[] = {
        {"/o/busy", true}, {"/rx", true},  // beside the root, its name's prefix
        {"/r", false},     {"/r/sub", false}, {"/", false}, {"", false}, {"relative", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        const std::string key = std::string("K") + c.path;
        EXPECT_EQ(make_busy(key, c.path), IgnoreMarks::busy_records);
        EXPECT_EQ(kernel_.marks.count(key), c.marked ? 1u : 0u);
        // Refused for good: never due again.
        if (!c.marked) {
            for (uint32_t i = 0; i < 2 * IgnoreMarks::busy_records; ++i)
                EXPECT_FALSE(marks_.dropped(rec(FAN_MODIFY, key)));
        }
    }
    EXPECT_EQ(marks_.marked(), 2u);
    EXPECT_EQ(kernel_.adds, 2);
}

// The kernel drops an evictable mark with its inode: the directory gives
// records again and is marked again, counted once.
TEST_F(IgnoreMarksTest, AnEvictedMarkIsPlacedAgainOnceBusyAgain) {
    ASSERT_EQ(make_busy("D", "/o/d"), IgnoreMarks::busy_records);
    kernel_.marks.clear();  // evicted
    EXPECT_EQ(make_busy("D", "/o/d"), IgnoreMarks::busy_records);
    EXPECT_EQ(kernel_.marks.count("D"), 1u);
    EXPECT_EQ(kernel_.adds, 2);
    EXPECT_EQ(marks_.marked(), 1u);
}

TEST_F(IgnoreMarksTest, PastTheCapNoMarkIsAdded) {
    for (size_t i = 0; i < IgnoreMarks::max_marks; ++i) {
        const std::string d = "/o/" + std::to_string(i);
        ASSERT_EQ(make_busy(d, d), IgnoreMarks::busy_records);
    }
    EXPECT_EQ(marks_.marked(), IgnoreMarks::max_marks);
    EXPECT_EQ(make_busy("/o/more", "/o/more"), 0u);
    EXPECT_EQ(kernel_.adds, static_cast<int>(IgnoreMarks::max_marks));
    // A marked directory removed gives its place up.
    marks_.removed("/o/7");
    marks_.removed("/o/not-marked");
    EXPECT_EQ(make_busy("/o/more", "/o/more"), IgnoreMarks::busy_records);
    EXPECT_EQ(marks_.marked(), IgnoreMarks::max_marks);
    EXPECT_EQ(make_busy("/o/more2", "/o/more2"), 0u);
}

// Refusals of the kernel: without such marks (EINVAL) nothing is tried
// again, whatever directory; without room (ENOSPC) no new one is; a
// directory that cannot be marked (gone) is not tried again.
TEST_F(IgnoreMarksTest, RefusalsOfTheKernel) {
    struct Case {
        int err;
        int adds_after;  // by one more busy directory
        bool refused;
    };
    for (const Case &c : {Case{EINVAL, 0, true}, Case{ENOSPC, 0, false}, Case{ENOENT, 1, false}}) {
        SCOPED_TRACE(c.err);
        FakeKernel k;
        IgnoreMarks m;
        m.start(&k, "/r");
        k.answer = c.err;
        for (uint32_t i = 0; i < IgnoreMarks::busy_records; ++i)
            if (m.dropped(rec(FAN_MODIFY, "A"))) m.mark("A", "/o/a");
        EXPECT_EQ(k.adds, 1);
        EXPECT_EQ(m.refused(), c.refused);
        for (uint32_t i = 0; i < 4 * IgnoreMarks::busy_records; ++i)
            if (m.dropped(rec(FAN_MODIFY, "A"))) m.mark("A", "/o/a");
        EXPECT_EQ(k.adds, 1) << "the refused directory again";
        k.answer = 0;
        for (uint32_t i = 0; i < IgnoreMarks::busy_records; ++i)
            if (m.dropped(rec(FAN_MODIFY, "B"))) m.mark("B", "/o/b");
        EXPECT_EQ(k.adds, 1 + c.adds_after);
        EXPECT_EQ(m.marked(), static_cast<size_t>(c.adds_after));
    }
}

// A directory move into the tree: each mark whose directory lies in the
// tree, by the records' moves or by where the kernel finds it now, is taken
// away and said; the others stay.
TEST_F(IgnoreMarksTest, AMoveIntoTheTreeTakesAwayTheMarksItBringsIn) {
    struct Case {
        const char *what;
        const char *from, *to;  // the move the records told (none: "")
        const char *now;        // where the kernel finds /o/a/d (gone: null)
        const char *missed;     // said (none: "")
    };
    const Case cases[] = {
        {"moved in itself", "/o/a/d", "/r/d", "/r/d", "/r/d"},
        {"moved in with a directory above it", "/o/a", "/r/a", "/r/a/d", "/r/a/d"},
        {"moved in, then out again before the read", "/o/a", "/r/a", "/o/b/d", "/r/a/d"},
        {"moved in, by where it is now only", "", "", "/r/x/d", "/r/x/d"},
        {"another directory moved in", "/o/b", "/r/b", "/o/a/d", ""},
        {"a directory of the same prefix moved in", "/o/a/dd", "/r/dd", "/o/a/d", ""},
        {"gone: its mark went with it", "", "", nullptr, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        FakeKernel k;
        IgnoreMarks m;
        m.start(&k, "/r");
        for (uint32_t i = 0; i < IgnoreMarks::busy_records; ++i)
            if (m.dropped(rec(FAN_MODIFY, "D"))) m.mark("D", "/o/a/d");
        ASSERT_EQ(k.marks.count("D"), 1u);
        if (c.now != nullptr) k.now["D"] = c.now;
        if (c.from[0] != '\0') m.moved(c.from, c.to);
        const IgnoreMarks::CameIn in = m.came_in(true);
        EXPECT_FALSE(in.unsure);
        const bool said = c.missed[0] != '\0';
        EXPECT_EQ(in.missed, said ? std::vector<std::string>{c.missed} : std::vector<std::string>{});
        const bool kept = !said && c.now != nullptr;
        EXPECT_EQ(m.marked(), kept ? 1u : 0u);
        // Taken from the kernel too, unless the kernel let it go already.
        EXPECT_EQ(k.marks.count("D"), kept || c.now == nullptr ? 1u : 0u);
        // A mark taken away is placed again only once busy again.
        EXPECT_FALSE(m.dropped(rec(FAN_MODIFY, "D")));
    }
}

// A move whose ends the records could not both place: where the marked
// directories were cannot be told, so every mark is taken away.
TEST_F(IgnoreMarksTest, AMoveNotFollowedTakesAwayEveryMark) {
    ASSERT_EQ(make_busy("A", "/o/a"), IgnoreMarks::busy_records);
    ASSERT_EQ(make_busy("B", "/o/b"), IgnoreMarks::busy_records);
    kernel_.now = {{"A", "/o/a"}, {"B", "/o/b"}};
    const IgnoreMarks::CameIn in = marks_.came_in(false);
    EXPECT_TRUE(in.unsure);
    EXPECT_TRUE(in.missed.empty());
    EXPECT_EQ(kernel_.flushes, 1);
    EXPECT_TRUE(kernel_.marks.empty());
    EXPECT_EQ(marks_.marked(), 0u);
    // With no mark, nothing to say.
    EXPECT_FALSE(marks_.came_in(false).unsure);
    EXPECT_EQ(kernel_.flushes, 1);
}

TEST(IgnoreMarks, WithoutAKernelNothingIsMarked) {
    IgnoreMarks m;
    m.start(nullptr, "/r");
    for (uint32_t i = 0; i < 4 * IgnoreMarks::busy_records; ++i)
        EXPECT_FALSE(m.dropped(rec(FAN_MODIFY, "D")));
    EXPECT_FALSE(m.came_in(false).unsure);
}

}  // namespace
