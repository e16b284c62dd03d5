// The inotify monitor fed hand-made notifications: classification, paths,
// rename pairing, the monitor's own reads, and the recovery from a queue
// overflow.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "backend/inotify/attribution.h"
#include "backend/inotify/inotify_monitor.h"
#include "backend/inotify/queue_overflow.h"
#include "sysctl_guard.h"
#include "temp_dir.h"
#include "trawlet.h"

namespace {

namespace fs = std::filesystem;
constexpr int none = WatchRegistry::none;

using tst::TempDir;

// One notification as the kernel lays it out: the 16-byte header, then the
// name padded with NULs to a multiple of 16 (len counts the padding).
class RawEvent {
public:
    RawEvent(int wd, uint32_t mask, std::string_view name = {}, uint32_t cookie = 0,
             bool padding_only = false) {
        memset(buf_, 0, sizeof buf_);
        auto *ie = reinterpret_cast<inotify_event *>(buf_);
        ie->wd = wd;
        ie->mask = mask;
        ie->cookie = cookie;
        ie->len = name.empty() && !padding_only ? 0 : static_cast<uint32_t>((name.size() / 16 + 1) * 16);
        if (!name.empty()) memcpy(buf_ + sizeof(inotify_event), name.data(), name.size());
    }
    const inotify_event *get() const { return reinterpret_cast<const inotify_event *>(buf_); }

private:
    alignas(inotify_event) unsigned char buf_[sizeof(inotify_event) + 272];
};

struct StatOwner {
    int uid, gid;
};
StatOwner owner_of(const std::string &path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return {static_cast<int>(st.st_uid), static_cast<int>(st.st_gid)};
}

std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

// ---------------------------------------------------------------- parseEvent

class ParseEvent : public testing::Test {
protected:
    void SetUp() override {
        clear_uidcache();
        set_uidcache_recheck(INT64_MAX);  // planted answers name no real process
        top = mon.registry().add(1, none, dir.path());
        mon.registry().add(2, top, "sub");
        mon.registry().add(3, none, "/");
        fm.root = dir.path().c_str();
    }
    void TearDown() override {
        clear_uidcache();
        set_uidcache_recheck(-1);
    }

    // Translates with stderr captured; the event starts with marks in the
    // fields that attribution writes.
    bool parse(const RawEvent &raw, FileMonitorEvent &ev, std::string &err) {
        ev = FileMonitorEvent{};
        ev.uid = ev.gid = ev.pid = -9;
        testing::internal::CaptureStderr();
        const bool r = mon.translate_one(&fm, raw.get(), &ev);
        err = testing::internal::GetCapturedStderr();
        return r;
    }

    TempDir dir;  // root-owned: attribution finds the owner and no process
    InotifyMonitor mon;
    FileMonitor fm{};
    int top = none;
};

TEST_F(ParseEvent, ClassificationTable) {
    struct Case {
        uint32_t mask;
        const char *name;  // "" for none
        bool passed;
        int type;
        const char *err;
    };
    const Case cases[] = {
        {IN_ACCESS, "f", true, FSE_STAT_CHANGED, ""},
        {IN_ACCESS | IN_ISDIR, "d", false, -1, ""},  // listing a directory
        {IN_MODIFY, "f", true, FSE_CONTENT_MODIFIED, ""},
        {IN_ATTRIB, "f", true, FSE_STAT_CHANGED, ""},
        {IN_ATTRIB | IN_ISDIR, "", true, FSE_STAT_CHANGED, ""},
        {IN_OPEN, "f", true, FSE_OPEN, ""},
        {IN_OPEN | IN_ISDIR, "d", false, -1, ""},
        {IN_OPEN | IN_ISDIR, "", false, -1, ""},
        {IN_CREATE, "f", true, FSE_CREATE_FILE, ""},
        {IN_CREATE | IN_ISDIR, "d", true, FSE_CREATE_DIR, ""},
        {IN_DELETE, "f", true, FSE_DELETE, ""},
        {IN_DELETE | IN_ISDIR, "d", true, FSE_DELETE, ""},
        {IN_DELETE_SELF, "", true, FSE_DELETE, ""},
        {IN_MOVE_SELF, "", true, FSE_RENAME, ""},
        {IN_MOVED_FROM, "f", true, FSE_RENAME, ""},
        {IN_MOVED_TO | IN_ISDIR, "d", true, FSE_RENAME, ""},
        {IN_CLOSE_NOWRITE, "f", true, FSE_CLOSE, ""},
        {IN_CLOSE_NOWRITE | IN_ISDIR, "d", true, FSE_CLOSE, ""},  // closing a directory is reported
        {IN_CLOSE_NOWRITE | IN_ISDIR, "", true, FSE_CLOSE, ""},
        {IN_CLOSE_WRITE, "f", true, FSE_CLOSE_WRITABLE, ""},
        {IN_IGNORED, "", true, FSE_UNKNOWN, "Warning: ignored event\n"},
        {IN_UNMOUNT, "", true, FSE_CLOSE_WRITABLE, "Warning: filesystem was unmounted\n"},
        {IN_Q_OVERFLOW | IN_ISDIR, "", true, -1, "Unknown event 0x40004000\n"},
        {IN_ISDIR, "", true, -1, "Unknown event 0x40000000\n"},
        {0, "", true, -1, "Unknown event 0x0000\n"},
        {IN_ISDIR, "d", true, -1, "Unknown event 0x40000000\n"},
        // The first row that matches decides.
        {IN_ACCESS | IN_MODIFY, "f", true, FSE_STAT_CHANGED, ""},
        {IN_ACCESS | IN_ISDIR | IN_MODIFY, "d", false, -1, ""},
        {IN_MODIFY | IN_ATTRIB | IN_ISDIR, "d", true, FSE_CONTENT_MODIFIED, ""},
        {IN_OPEN | IN_CREATE, "f", true, FSE_OPEN, ""},
        {IN_CLOSE_NOWRITE | IN_CLOSE_WRITE, "f", true, FSE_CLOSE, ""},
        {IN_IGNORED | IN_UNMOUNT, "", true, FSE_UNKNOWN, "Warning: ignored event\n"},
        {IN_UNMOUNT | IN_Q_OVERFLOW, "", true, FSE_CLOSE_WRITABLE, "Warning: filesystem was unmounted\n"},
    };
    const StatOwner own = owner_of(dir.path());
    for (const auto &c : cases) {
        const bool named = c.name[0] != '\0';
        FileMonitorEvent ev;
        std::string err;
        const bool r = parse(RawEvent(1, c.mask, c.name), ev, err);
        SCOPED_TRACE(testing::Message() << "mask 0x" << std::hex << c.mask << " name \"" << c.name << "\"");
        EXPECT_EQ(r, c.passed);
        EXPECT_EQ(ev.type, c.type);
        EXPECT_EQ(err, c.err);
        if (!c.passed) {
            EXPECT_EQ(ev.file, nullptr);
            EXPECT_EQ(ev.uid, -9);  // nothing looked up
            continue;
        }
        ASSERT_NE(ev.file, nullptr);
        if (named) {
            EXPECT_EQ(std::string(ev.file), dir / c.name);
            EXPECT_EQ(ev.uid, own.uid);
            EXPECT_EQ(ev.gid, own.gid);
            EXPECT_EQ(ev.pid, -9);  // uid 0: no process
        } else {
            EXPECT_STREQ(ev.file, "fd(1)");
            EXPECT_EQ(ev.uid, -9);  // no owner or process for a watch's own notification
            EXPECT_EQ(ev.gid, -9);
        }
    }
}

TEST_F(ParseEvent, PathRules) {
    struct Case {
        const char *what;
        const char *root;
        int wd;
        const char *name;
        bool padding_only;
        std::string file;
    };
    const std::string d = dir.path();
    const Case cases[] = {
        {"registered directory and name", d.c_str(), 1, "f", false, d + "/f"},
        {"nested directory", d.c_str(), 2, "f", false, d + "/sub/f"},
        {"name of 16 bytes", d.c_str(), 1, "0123456789abcdef", false, d + "/0123456789abcdef"},
        {"no root: bare name", nullptr, 2, "f", false, "f"},
        {"empty root: bare name", "", 2, "f", false, "f"},
        {"unregistered watch", d.c_str(), 9, "f", false, "/f"},
        {"root /", "/", 3, "f", false, "/f"},
        {"no name", d.c_str(), 2, "", false, "fd(2)"},
        {"no name, unregistered", d.c_str(), 9, "", false, "fd(9)"},
        {"no name, no root", nullptr, 1, "", false, "fd(1)"},
        {"no name, overflow watch", d.c_str(), -1, "", false, "fd(-1)"},
        {"a name of padding only", d.c_str(), 1, "", true, ""},
    };
    for (const auto &c : cases) {
        fm.root = c.root;
        FileMonitorEvent ev;
        std::string err;
        EXPECT_TRUE(parse(RawEvent(c.wd, IN_MODIFY, c.name, 0, c.padding_only), ev, err)) << c.what;
        ASSERT_NE(ev.file, nullptr) << c.what;
        EXPECT_EQ(std::string(ev.file), c.file) << c.what;
        EXPECT_EQ(ev.type, FSE_CONTENT_MODIFIED) << c.what;
        EXPECT_EQ(err, "") << c.what;
    }
}

// The owner is that of the watched directory, also when the report shows the
// bare name only.
TEST_F(ParseEvent, AttributionThroughTheRegisteredDirectory) {
    TempDir owned;
    ASSERT_EQ(chown(owned.path().c_str(), 4242, 4343), 0);
    mon.registry().add(4, none, owned.path());
    ASSERT_TRUE(add_uidcache(4242, 777, "cached"));
    for (const char *root : {static_cast<const char *>(nullptr), owned.path().c_str()}) {
        fm.root = root;
        FileMonitorEvent ev;
        std::string err;
        ASSERT_TRUE(parse(RawEvent(4, IN_CLOSE_WRITE, "f"), ev, err));
        EXPECT_EQ(err, "");
        EXPECT_EQ(std::string(ev.file), root == nullptr ? "f" : owned / "f");
        EXPECT_EQ(ev.uid, 4242);
        EXPECT_EQ(ev.gid, 4343);
        EXPECT_EQ(ev.pid, 777);
        ASSERT_NE(ev.proc, nullptr);
        EXPECT_STREQ(ev.proc, "cached");
    }
}

// ---------------------------------------------------------------- handle

struct Seen {
    int type;
    std::string file;
    std::optional<std::string> newfile;
    int pid;
    std::optional<std::string> proc;
    int moved = FSE_MOVED_WITHIN;  // of a rename: which side is outside the tree
    bool place_unknown = false;

    bool operator==(const Seen &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Seen &s) {
    os << "{type " << s.type << ", \"" << s.file << "\"";
    if (s.newfile) os << " -> \"" << *s.newfile << "\"";
    os << ", pid " << s.pid;
    if (s.proc) os << ", proc \"" << *s.proc << "\"";
    if (s.moved == FSE_MOVED_OUT) os << ", moved out";
    if (s.moved == FSE_MOVED_IN) os << ", moved in";
    if (s.place_unknown) os << ", place unknown";
    return os << "}";
}

std::vector<Seen> seen;

// The texts of an event are only valid during the call: copy them.
bool capture(FileMonitor *, FileMonitorEvent *ev) {
    seen.push_back(Seen{ev->type, ev->file != nullptr ? ev->file : "<null>",
                        ev->newfile != nullptr ? std::optional<std::string>(ev->newfile) : std::nullopt,
                        ev->pid, ev->proc != nullptr ? std::optional<std::string>(ev->proc) : std::nullopt,
                        ev->moved, ev->place_unknown});
    return false;
}

class Handle : public testing::Test {
protected:
    void SetUp() override {
        seen.clear();
        clear_uidcache();
        // Every event in the top directory is attributed from the cache,
        // whose planted answer is trusted for good.
        if (chown(dir.path().c_str(), 4242, 4343) != 0) FAIL() << "chown";
        set_uidcache_recheck(INT64_MAX);
        add_uidcache(4242, 777, "mover");
        top = mon.registry().add(1, none, dir.path());
        fm.root = dir.path().c_str();
    }
    void TearDown() override {
        seen.clear();
        clear_uidcache();
        set_uidcache_recheck(-1);
    }

    void feed(int wd, uint32_t mask, std::string_view name = {}, uint32_t cookie = 0,
              uint64_t position = UINT64_MAX) {
        mon.handle(&fm, RawEvent(wd, mask, name, cookie).get(), capture, position);
    }
    Seen in_top(int type, const std::string &file, std::optional<std::string> newfile = std::nullopt) const {
        return Seen{type, dir / file, newfile ? std::optional<std::string>(dir / *newfile) : std::nullopt,
                    777, "mover"};
    }
    // A rename with one side outside the tree: file is the side in it.
    Seen moved(int direction, const std::string &file) const {
        Seen s = in_top(FSE_RENAME, file);
        s.moved = direction;
        return s;
    }

    TempDir dir;
    InotifyMonitor mon;
    FileMonitor fm{};
    int top = none;
};

// Rename halves fed in order: what is reported after each sequence, and
// whether a moved-from is still waiting at the end.
TEST_F(Handle, RenamePairingTable) {
    struct Step {
        uint32_t mask;
        const char *name;
        uint32_t cookie;
    };
    struct Case {
        const char *what;
        std::vector<Step> steps;
        std::vector<Seen> reported;
        bool pending;
    };
    const Case cases[] = {
        {"one cookie is one rename",
         {{IN_MOVED_FROM, "a", 5}, {IN_MOVED_TO, "b", 5}},
         {in_top(FSE_RENAME, "a", "b")},
         false},
        {"a moved-from alone waits", {{IN_MOVED_FROM, "a", 5}}, {}, true},
        {"moved out, then an unrelated event",
         {{IN_MOVED_FROM, "a", 5}, {IN_MODIFY, "x", 0}},
         {moved(FSE_MOVED_OUT, "a"), in_top(FSE_CONTENT_MODIFIED, "x")},
         false},
        {"a moved-in absorbs nothing",
         {{IN_MOVED_TO, "b", 5}, {IN_MODIFY, "x", 0}},
         {moved(FSE_MOVED_IN, "b"), in_top(FSE_CONTENT_MODIFIED, "x")},
         false},
        {"different cookies are two renames",
         {{IN_MOVED_FROM, "a", 5}, {IN_MOVED_TO, "b", 6}},
         {moved(FSE_MOVED_OUT, "a"), moved(FSE_MOVED_IN, "b")},
         false},
        {"two moved-from in a row",
         {{IN_MOVED_FROM, "a", 5}, {IN_MOVED_FROM, "b", 6}, {IN_MOVED_TO, "c", 6}},
         {moved(FSE_MOVED_OUT, "a"), in_top(FSE_RENAME, "b", "c")},
         false},
        {"notifications that are dropped keep the rename waiting",
         {{IN_MOVED_FROM, "a", 5}, {IN_OPEN | IN_ISDIR, "", 0}, {IN_ACCESS | IN_ISDIR, "sub", 0}},
         {},
         true},
        {"and it completes after them",
         {{IN_MOVED_FROM, "a", 5}, {IN_OPEN | IN_ISDIR, "", 0}, {IN_MOVED_TO, "b", 5}},
         {in_top(FSE_RENAME, "a", "b")},
         false},
    };
    for (const Case &c : cases) {
        InotifyMonitor fresh;
        fresh.registry().add(1, none, dir.path());
        seen.clear();
        for (const Step &st : c.steps)
            fresh.handle(&fm, RawEvent(1, st.mask, st.name, st.cookie).get(), capture);
        EXPECT_EQ(seen, c.reported) << c.what;
        EXPECT_EQ(fresh.has_pending(), c.pending) << c.what;
    }
}

TEST_F(Handle, FlushPendingDeliversItOnce) {
    feed(1, IN_MOVED_FROM, "a", 5);
    mon.flush_pending(&fm, capture);
    EXPECT_FALSE(mon.has_pending());
    mon.flush_pending(&fm, capture);
    EXPECT_EQ(seen, (std::vector<Seen>{moved(FSE_MOVED_OUT, "a")}));
    // A late moved-to of that cookie is a move in from outside.
    feed(1, IN_MOVED_TO, "b", 5);
    EXPECT_EQ(seen.back(), moved(FSE_MOVED_IN, "b"));
}

// Without a root the old path is the registered one and the new path the bare
// name, as for any other notification.
TEST_F(Handle, RenameWithoutARoot) {
    fm.root = nullptr;
    mon.registry().add(2, top, "sub");
    feed(2, IN_MOVED_FROM, "a", 5);
    feed(2, IN_MOVED_TO, "b", 5);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].file, dir / "sub/a");
    EXPECT_EQ(seen[0].newfile, std::optional<std::string>("b"));
}

TEST_F(Handle, RenamedDirectoryCarriesItsNewPath) {
    const int old_node = mon.registry().add(2, top, "old");
    mon.registry().add(3, old_node, "deeper");
    feed(1, IN_MOVED_FROM | IN_ISDIR, "old", 9);
    feed(1, IN_MOVED_TO | IN_ISDIR, "new", 9);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], in_top(FSE_RENAME, "old", "new"));

    seen.clear();
    feed(2, IN_MODIFY, "f");
    feed(3, IN_CREATE, "g");
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].file, dir / "new/f");
    EXPECT_EQ(seen[1].file, dir / "new/deeper/g");
    EXPECT_EQ(mon.registry().path(mon.registry().node_of(3)), dir / "new/deeper");
    EXPECT_EQ(mon.registry().child(top, "old"), none);
}

// A directory whose moved-from comes alone, with no walk owed that could
// still find it in the tree, left: it is reported as moved out and
// forgotten at once, and what it queued before is not reported.
TEST_F(Handle, DirectoryMovedOutIsForgotten) {
    const int old_node = mon.registry().add(2, top, "old");
    mon.registry().add(3, old_node, "deeper");
    feed(1, IN_MOVED_FROM | IN_ISDIR, "old", 9);
    feed(3, IN_MODIFY, "in-deeper");
    feed(1, IN_MODIFY, "x");
    // No walk is owed that could find it in the tree: it left, and is told
    // so at once.
    const std::vector<Seen> told{moved(FSE_MOVED_OUT, "old"), in_top(FSE_CONTENT_MODIFIED, "x")};
    EXPECT_EQ(seen, told);
    mon.catch_up(&fm, capture);
    EXPECT_EQ(seen, told);
    EXPECT_EQ(mon.registry().node_of(2), none);
    EXPECT_EQ(mon.registry().node_of(3), none);
    EXPECT_EQ(mon.registry().child(top, "old"), none);
    EXPECT_EQ(mon.registry().node_of(1), top);
}

// What a directory created after the start already holds when it is walked
// is reported as created.
TEST_F(Handle, CreatedDirectoryReportsWhatItHolds) {
    ASSERT_EQ(mkdir((dir / "new").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "new/inner").c_str(), 0755), 0);
    std::ofstream(dir / "new/f") << "x";
    std::ofstream(dir / "new/inner/g") << "y";
    feed(1, IN_CREATE | IN_ISDIR, "new");
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0], in_top(FSE_CREATE_DIR, "new"));
    std::vector<std::pair<int, std::string>> rest;
    for (size_t i = 1; i < seen.size(); ++i) rest.emplace_back(seen[i].type, seen[i].file);
    std::sort(rest.begin(), rest.end());
    EXPECT_EQ(rest, (std::vector<std::pair<int, std::string>>{{FSE_CREATE_FILE, dir / "new/f"},
                                                              {FSE_CREATE_FILE, dir / "new/inner/g"},
                                                              {FSE_CREATE_DIR, dir / "new/inner"}}));
    const int n = mon.registry().child(top, "new");
    ASSERT_NE(n, none);
    EXPECT_NE(mon.registry().child(n, "inner"), none);
}

// The close of a listing of a directory renamed meanwhile may name it by its
// new name before the rename itself is queued: it is the listing's still.
// Once the rename is known, a close under that name is someone else's.
TEST_F(Handle, ListingClosedUnderANameNotToldYetIsTheMonitorsOwn) {
    ASSERT_EQ(mkdir((dir / "new").c_str(), 0755), 0);
    feed(1, IN_CREATE | IN_ISDIR, "new");
    ASSERT_EQ(seen.size(), 1u);
    feed(1, IN_CLOSE_NOWRITE | IN_ISDIR, "renamed");
    EXPECT_EQ(seen.size(), 1u) << seen.back();
    feed(1, IN_MOVED_FROM | IN_ISDIR, "new", 9);
    feed(1, IN_MOVED_TO | IN_ISDIR, "renamed", 9);
    feed(1, IN_CLOSE_NOWRITE | IN_ISDIR, "renamed");
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1], in_top(FSE_RENAME, "new", "renamed"));
    EXPECT_EQ(seen[2], in_top(FSE_CLOSE, "renamed"));
}

TEST_F(Handle, OwnCopyIsNotReported) {
    mon.own_accesses().declare(dir / "f", 64, 192);  // the copy's notifications
    feed(1, IN_OPEN, "f", 0, 32);                    // queued before the copy began: the user's
    feed(1, IN_OPEN, "f", 0, 64);
    feed(1, IN_ACCESS, "f", 0, 96);
    feed(1, IN_ACCESS, "f", 0, 128);
    feed(1, IN_CLOSE_NOWRITE, "f", 0, 160);
    EXPECT_EQ(seen, (std::vector<Seen>{in_top(FSE_OPEN, "f")}));
    feed(1, IN_OPEN, "f", 0, 192);  // the user's again
    feed(1, IN_CLOSE_NOWRITE, "f", 0, 224);
    EXPECT_EQ(seen,
              (std::vector<Seen>{in_top(FSE_OPEN, "f"), in_top(FSE_OPEN, "f"), in_top(FSE_CLOSE, "f")}));
}

// A declared copy of one file leaves the same notifications of other files,
// and directory notifications, alone.
TEST_F(Handle, OwnCopyOfAnotherFile) {
    mon.own_accesses().declare(dir / "f", 0, 192);
    feed(1, IN_OPEN, "g", 0, 32);
    feed(1, IN_CLOSE_NOWRITE | IN_ISDIR, "f", 0, 64);
    feed(1, IN_MODIFY, "f", 0, 96);
    EXPECT_EQ(seen, (std::vector<Seen>{in_top(FSE_OPEN, "g"), in_top(FSE_CLOSE, "f"),
                                       in_top(FSE_CONTENT_MODIFIED, "f")}));
}

// ---------------------------------------------------------------- a real instance

// The monitor on a real inotify instance. The kernel has queued a
// notification by the time the call that caused it returns, so draining the
// queue without blocking sees everything.
class RealInstance : public testing::Test {
protected:
    void SetUp() override {
        seen.clear();
        clear_uidcache();
        // The per-user watch limit is shared with every other monitor on the
        // machine: without room for a few watches these tests cannot run.
        {
            const int probe = inotify_init1(IN_CLOEXEC);
            ASSERT_GE(probe, 0);
            bool room = true;
            for (int i = 0; i < 16 && room; ++i) {
                const std::string d = probe_dirs / std::to_string(i);
                mkdir(d.c_str(), 0755);
                room = inotify_add_watch(probe, d.c_str(), IN_ALL_EVENTS) >= 0 || errno != ENOSPC;
            }
            close(probe);
            if (!room) GTEST_SKIP() << "the inotify watch limit is reached by other processes";
        }
        ASSERT_TRUE(mon.stream().open());
        fm.root = dir.path().c_str();
    }
    void TearDown() override {
        mon.stream().close();
        seen.clear();
        clear_uidcache();
    }

    // Handles every queued notification, including those that handling
    // itself causes, until the queue is empty.
    void drain() {
        while (mon.has_backlog() || !queue_empty()) mon.read_batch(&fm, capture);
    }
    bool queue_empty() const { return mon.stream().queued() == 0; }
    std::vector<std::pair<int, std::string>> seen_sorted() const {
        std::vector<std::pair<int, std::string>> v;
        for (const Seen &e : seen) v.emplace_back(e.type, e.file);
        std::sort(v.begin(), v.end());
        return v;
    }
    // The watch descriptor registered for path, or -1. The kernel hands out
    // small numbers in order.
    int watch_of(const std::string &path) {
        for (int wd = 1; wd < 256; ++wd) {
            const int node = mon.registry().node_of(wd);
            if (node != none && mon.registry().path(node) == path) return wd;
        }
        return -1;
    }
    static void touch(const std::string &path) {
        const int f = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (f >= 0) close(f);
    }

    TempDir probe_dirs;
    TempDir dir;
    InotifyMonitor mon;
    FileMonitor fm{};
};

// The top is watched before it is listed: the closes of its own listings
// are expected and dropped, and nothing of the walk is reported.
TEST_F(RealInstance, WatchingATreeReportsNothing) {
    for (const char *d : {"a", "a/b", "a/b/c", "d"}) ASSERT_EQ(mkdir((dir / d).c_str(), 0755), 0);
    touch(dir / "a/f");
    ASSERT_EQ(symlink((dir / "d").c_str(), (dir / "link").c_str()), 0);  // not followed
    mon.watch_tree(dir.path().c_str());

    drain();
    EXPECT_TRUE(seen.empty()) << seen.size() << " reported, the first " << seen[0];
    WatchRegistry &reg = mon.registry();
    EXPECT_EQ(reg.size(), 5u);
    for (const char *d : {"", "a", "a/b", "a/b/c", "d"}) {
        const std::string want = *d ? dir / d : dir.path();
        EXPECT_GE(watch_of(want), 1) << want << " has no watch";
    }
    const int top = reg.node_of(watch_of(dir.path()));
    ASSERT_NE(top, none);
    EXPECT_EQ(reg.child(top, "link"), none);
}

// mkdir -p and a write at once: the new directories get their watches and
// everything found in them is reported once; the listing itself is silent.
// The backup step's copy goes through the backend's hook: its open, reads
// and close are the monitor's own, and the same accesses by anyone after it
// are reported.
TEST_F(RealInstance, OwnAccessThroughTheHookIsNotReported) {
    const std::string f = dir / "f";
    { std::ofstream(f) << "contents\n"; }
    mon.watch_tree(dir.path().c_str());
    drain();
    seen.clear();
    auto read_whole = [](void *ctx) {
        const std::string got = read_file(*static_cast<const std::string *>(ctx));
        return !got.empty();
    };
    std::string path = f;
    mon.own_access(f.c_str(), read_whole, &path);
    drain();
    EXPECT_TRUE(seen.empty()) << seen.size() << " reported, the first " << seen[0];
    EXPECT_EQ(read_file(f), "contents\n");  // the user's own read
    drain();
    EXPECT_EQ(seen_sorted(), (std::vector<std::pair<int, std::string>>{
                                 {FSE_OPEN, f}, {FSE_STAT_CHANGED, f}, {FSE_CLOSE, f}}));
}

TEST_F(RealInstance, CreatedTreeIsReportedOnce) {
    mon.watch_tree(dir.path().c_str());
    ASSERT_EQ(mkdir((dir / "n").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "n/m").c_str(), 0755), 0);
    touch(dir / "n/m/f");
    drain();
    EXPECT_EQ(seen_sorted(), (std::vector<std::pair<int, std::string>>{{FSE_CREATE_FILE, dir / "n/m/f"},
                                                                       {FSE_CREATE_DIR, dir / "n"},
                                                                       {FSE_CREATE_DIR, dir / "n/m"}}));
    EXPECT_TRUE(queue_empty());
    EXPECT_FALSE(mon.has_pending());

    // Both new directories are watched now.
    seen.clear();
    touch(dir / "n/m/g");
    drain();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].type, FSE_CREATE_FILE);
    EXPECT_EQ(seen[0].file, dir / "n/m/g");
}

TEST_F(RealInstance, RenamedDirectoryThenAFileInIt) {
    ASSERT_EQ(mkdir((dir / "old").c_str(), 0755), 0);
    mon.watch_tree(dir.path().c_str());
    const int old_wd = watch_of(dir / "old");
    ASSERT_GE(old_wd, 1);
    ASSERT_EQ(rename((dir / "old").c_str(), (dir / "new").c_str()), 0);
    touch(dir / "new/x");
    drain();
    mon.flush_pending(&fm, capture);
    const std::string self = "fd(" + std::to_string(old_wd) + ")";
    EXPECT_EQ(seen, (std::vector<Seen>{
                        {FSE_RENAME, dir / "old", dir / "new", 0, std::nullopt},
                        {FSE_RENAME, self, std::nullopt, 0, std::nullopt},  // the directory's own move
                        {FSE_CREATE_FILE, dir / "new/x", std::nullopt, 0, std::nullopt},
                        {FSE_OPEN, dir / "new/x", std::nullopt, 0, std::nullopt},
                        {FSE_CLOSE_WRITABLE, dir / "new/x", std::nullopt, 0, std::nullopt},
                    }));
}

// The monitor's listing of a new directory may close while another process
// renames it, between the rename's halves, under its new name: the close is
// the monitor's own, and the halves are still one rename.
TEST_F(RealInstance, OwnListingClosedBetweenTheHalvesOfItsRenameIsDropped) {
    for (const char *d : {"a", "b"}) ASSERT_EQ(mkdir((dir / d).c_str(), 0755), 0);
    mon.watch_tree(dir.path().c_str());
    const int a = watch_of(dir / "a"), b = watch_of(dir / "b");
    ASSERT_GE(a, 1);
    ASSERT_GE(b, 1);
    // The creation of a/d is read: its walk lists it, and expects the close.
    ASSERT_EQ(mkdir((dir / "a/d").c_str(), 0755), 0);
    while (seen.empty()) mon.read_batch(&fm, capture);
    seen.clear();
    // What the kernel queues next, as a busy machine may order it (the
    // listing's own notifications are not read).
    mon.handle(&fm, RawEvent(a, IN_MOVED_FROM | IN_ISDIR, "d", 7).get(), capture);
    mon.handle(&fm, RawEvent(b, IN_CLOSE_NOWRITE | IN_ISDIR, "e").get(), capture);
    mon.handle(&fm, RawEvent(b, IN_MOVED_TO | IN_ISDIR, "e", 7).get(), capture);
    EXPECT_EQ(seen, (std::vector<Seen>{{FSE_RENAME, dir / "a/d", dir / "b/e", 0, std::nullopt}}));
    EXPECT_NE(mon.registry().child(mon.registry().node_of(b), "e"), none);
}

TEST_F(RealInstance, DirectoryMovedOutIsNoLongerWatched) {
    TempDir outside;
    ASSERT_EQ(mkdir((dir / "c").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "c/deep").c_str(), 0755), 0);
    mon.watch_tree(dir.path().c_str());
    ASSERT_EQ(mon.registry().size(), 3u);
    ASSERT_EQ(rename((dir / "c").c_str(), (outside / "c").c_str()), 0);
    drain();
    mon.flush_pending(&fm, capture);
    mon.catch_up(&fm, capture);
    EXPECT_EQ(seen,
              (std::vector<Seen>{{FSE_RENAME, dir / "c", std::nullopt, 0, std::nullopt, FSE_MOVED_OUT}}));
    EXPECT_EQ(mon.registry().size(), 1u);

    seen.clear();
    touch(outside / "c/y");
    touch(outside / "c/deep/z");
    drain();
    mon.flush_pending(&fm, capture);
    EXPECT_TRUE(seen.empty()) << seen.size() << " events, first " << seen[0];
}

TEST_F(RealInstance, DirectoryMovedBetweenWatchedDirectories) {
    for (const char *d : {"a", "a/sub", "a/sub/deep", "b"}) ASSERT_EQ(mkdir((dir / d).c_str(), 0755), 0);
    mon.watch_tree(dir.path().c_str());
    ASSERT_EQ(rename((dir / "a/sub").c_str(), (dir / "b/sub2").c_str()), 0);
    drain();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0], (Seen{FSE_RENAME, dir / "a/sub", dir / "b/sub2", 0, std::nullopt}));
    seen.clear();
    touch(dir / "b/sub2/deep/f");
    drain();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].type, FSE_CREATE_FILE);
    EXPECT_EQ(seen[0].file, dir / "b/sub2/deep/f");
    EXPECT_GE(watch_of(dir / "b/sub2/deep"), 1);
    EXPECT_EQ(watch_of(dir / "a/sub"), -1);
}

// A directory moved in from outside is reported once, as a rename without an
// old path in the tree, and is watched with everything beneath it without a
// report of the walk.
TEST_F(RealInstance, DirectoryMovedInIsWatchedWhole) {
    TempDir outside;
    ASSERT_EQ(mkdir((outside / "m").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((outside / "m/inner").c_str(), 0755), 0);
    touch(outside / "m/inner/f");
    mon.watch_tree(dir.path().c_str());
    ASSERT_EQ(rename((outside / "m").c_str(), (dir / "m").c_str()), 0);
    drain();
    mon.flush_pending(&fm, capture);
    EXPECT_EQ(seen,
              (std::vector<Seen>{{FSE_RENAME, dir / "m", std::nullopt, 0, std::nullopt, FSE_MOVED_IN}}));
    EXPECT_TRUE(queue_empty());

    seen.clear();
    touch(dir / "m/inner/g");
    drain();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].type, FSE_CREATE_FILE);
    EXPECT_EQ(seen[0].file, dir / "m/inner/g");
}

TEST_F(RealInstance, DeletedSubdirectoryAndANewOneOfTheSameName) {
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    mon.watch_tree(dir.path().c_str());
    const int sub_wd = watch_of(dir / "sub");
    ASSERT_GE(sub_wd, 1);
    ASSERT_EQ(rmdir((dir / "sub").c_str()), 0);
    testing::internal::CaptureStderr();
    drain();
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string self = "fd(" + std::to_string(sub_wd) + ")";
    EXPECT_EQ(seen_sorted(), (std::vector<std::pair<int, std::string>>{
                                 {FSE_UNKNOWN, self}, {FSE_DELETE, dir / "sub"}, {FSE_DELETE, self}}));
    EXPECT_EQ(err, "Warning: ignored event\n");
    EXPECT_EQ(watch_of(dir / "sub"), -1);

    seen.clear();
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    touch(dir / "sub/f");
    drain();
    EXPECT_EQ(seen_sorted(), (std::vector<std::pair<int, std::string>>{{FSE_CREATE_FILE, dir / "sub/f"},
                                                                       {FSE_CREATE_DIR, dir / "sub"}}));
    EXPECT_GE(watch_of(dir / "sub"), 1);
}

// A directory renamed over an empty one: the replaced directory's watch goes,
// and the moved one answers for the name.
TEST_F(RealInstance, DirectoryRenamedOverAnother) {
    for (const char *d : {"a", "a/inner", "b"}) ASSERT_EQ(mkdir((dir / d).c_str(), 0755), 0);
    mon.watch_tree(dir.path().c_str());
    const int a_wd = watch_of(dir / "a");
    ASSERT_EQ(rename((dir / "a").c_str(), (dir / "b").c_str()), 0);
    testing::internal::CaptureStderr();
    drain();
    mon.flush_pending(&fm, capture);
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0], (Seen{FSE_RENAME, dir / "a", dir / "b", 0, std::nullopt}));
    EXPECT_EQ(watch_of(dir / "b"), a_wd);
    EXPECT_EQ(mon.registry().size(), 3u);

    seen.clear();
    touch(dir / "b/inner/x");
    drain();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen[0].type, FSE_CREATE_FILE);
    EXPECT_EQ(seen[0].file, dir / "b/inner/x");
}

// ---------------------------------------------------------------- queue overflow

// The size for new queues is read from and written into the setting itself,
// never through a link; a setting that cannot be read is not changed (it
// could not be put back), and a refusal is said with its reason.
TEST(QueueGrowth, WritesTheSettingOrSaysWhyNot) {
    TempDir d;
    std::ofstream(d / "setting") << "16384\n";
    std::ofstream(d / "target") << "16384\n";
    std::ofstream(d / "garbled") << "many\n";
    ASSERT_EQ(symlink((d / "target").c_str(), (d / "link").c_str()), 0);
    ASSERT_EQ(mkdir((d / "dir").c_str(), 0755), 0);
    struct Case {
        const char *what;
        std::string path;
        int error;
    };
    const Case cases[] = {
        {"the setting", d / "setting", 0},
        {"a link to a setting", d / "link", ELOOP},
        {"no such setting", d / "none/setting", ENOENT},
        {"not a file", d / "dir", EISDIR},
        {"not a number", d / "garbled", EINVAL},
    };
    for (const Case &c : cases) {
        QueueGrowth growth(c.path);
        std::string err, written;
        for (int i = 0; i < 2; ++i) {
            testing::internal::CaptureStderr();
            growth.overflowed();
            err += testing::internal::GetCapturedStderr();
            if (c.error == 0) written += read_file(c.path) + "|";
        }
        const std::string full = "Warning: inotify event queue is full.\n";
        if (c.error == 0) {
            EXPECT_EQ(err, full + "Running: sysctl -w fs.inotify.max_queued_events=65536\n" + full +
                               "Running: sysctl -w fs.inotify.max_queued_events=98304\n");
            EXPECT_EQ(written, "65536\n|98304\n|");
            continue;
        }
        const std::string refusal =
            std::string("Warning: cannot set fs.inotify.max_queued_events: ") + strerror(c.error) + "\n";
        EXPECT_EQ(err, full + refusal + full + refusal) << c.what;
    }
    EXPECT_EQ(read_file(d / "target"), "16384\n");
    EXPECT_EQ(read_file(d / "garbled"), "many\n");
}

// Each overflow asks for more than the setting holds, up to the cap, and
// never less than it holds; at the end the value found before the first
// change is written back, unless someone else changed the setting since.
TEST(QueueGrowth, GrowsFromWhatItFindsAndIsPutBack) {
    TempDir d;
    const std::string setting = d / "setting";
    const long max = QueueGrowth::max_size;
    const std::string full = "Warning: inotify event queue is full.\n";
    const auto running = [&](long n) {
        return full + "Running: sysctl -w fs.inotify.max_queued_events=" + std::to_string(n) + "\n";
    };
    const std::string at_cap = "Warning: fs.inotify.max_queued_events is " + std::to_string(max) +
                               "; trawlet raises it to " + std::to_string(max) + " at most\n";
    struct Case {
        const char *what;
        long before;
        long changed_meanwhile;  // 0: left to the monitor
        long raised;             // the setting after two overflows
        std::string err;
        long after;  // the setting after restore
    };
    const Case cases[] = {
        {"the usual size", 16384, 0, 98304, running(65536) + running(98304), 16384},
        {"already larger", 200000, 0, 265536, running(232768) + running(265536), 200000},
        {"near the cap", max - 1000, 0, max, running(max) + full + at_cap, max - 1000},
        {"at the cap", max, 0, max, full + at_cap + full, max},
        {"changed by someone else", 16384, 70000, 98304,
         running(65536) + running(98304) +
             "Warning: fs.inotify.max_queued_events was changed to 70000 meanwhile; left as it is\n",
         70000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(setting) << c.before << "\n";
        QueueGrowth growth(setting);
        testing::internal::CaptureStderr();
        growth.overflowed();
        growth.overflowed();
        const std::string raised = read_file(setting);
        if (c.changed_meanwhile != 0) std::ofstream(setting) << c.changed_meanwhile << "\n";
        growth.restore();
        growth.restore();  // once only
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(raised, std::to_string(c.raised) + "\n");
        EXPECT_EQ(read_file(setting), std::to_string(c.after) + "\n");
    }
    // Never raised: nothing is written at the end.
    std::ofstream(setting) << "5000\n";
    QueueGrowth untouched(setting);
    untouched.restore();
    EXPECT_EQ(read_file(setting), "5000\n");
}

// The inotify descriptors of this process, and the watches of each.
std::vector<size_t> own_instances() {
    std::vector<size_t> watches;
    for (const fs::directory_entry &e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(e.path(), ec).string().find("inotify") == std::string::npos) continue;
        const std::string info = read_file("/proc/self/fdinfo/" + e.path().filename().string());
        size_t n = 0;
        for (size_t at = info.find("inotify wd:"); at != std::string::npos;
             at = info.find("inotify wd:", at + 1))
            ++n;
        watches.push_back(n);
    }
    return watches;
}

// An overflow on a real instance, as root: the setting itself is written
// (and put back at once: it only sizes instances made while it holds, and
// every test that changes it holds the same lock), while a "sysctl" first on
// PATH is never run. Changes made while notifications were lost are found by
// the rescan into a new instance.
class QueueOverflow : public RealInstance {
protected:
    void SetUp() override {
        RealInstance::SetUp();
        if (IsSkipped()) return;
        if (geteuid() != 0 || !guard.usable())
            GTEST_SKIP() << "needs root to change " << tst::max_queued_events;
        const char *path = getenv("PATH");
        had_path_ = path != nullptr;
        saved_path_ = had_path_ ? path : "";
        std::ofstream(stub / "sysctl") << "#!/bin/sh\necho ran >> '" << (stub / "ran") << "'\n";
        chmod((stub / "sysctl").c_str(), 0755);
        setenv("PATH", (stub.path() + ":" + saved_path_).c_str(), 1);
    }
    void TearDown() override {
        if (had_path_)
            setenv("PATH", saved_path_.c_str(), 1);
        else
            unsetenv("PATH");
        RealInstance::TearDown();
    }

    // Hands the monitor an overflow; returns what it said, and the setting
    // as the overflow left it (put back right after).
    std::string overflow(std::string &setting) {
        testing::internal::CaptureStderr();
        mon.handle(&fm, RawEvent(-1, IN_Q_OVERFLOW).get(), capture);
        setting = guard.value();
        guard.restore();
        return testing::internal::GetCapturedStderr();
    }

    tst::SysctlGuard guard{tst::max_queued_events};
    TempDir stub;
    std::string saved_path_;
    bool had_path_ = false;
};

TEST_F(QueueOverflow, WatchesTheTreeAnewInANewInstance) {
    for (const char *d : {"keep", "keep/deep", "gone", "gone/inner", "old", "old/sub"})
        ASSERT_EQ(mkdir((dir / d).c_str(), 0755), 0);
    touch(dir / "old/sub/f");
    std::ofstream(dir / "keep/a") << "a";
    mon.watch_tree(dir.path().c_str());
    // Lost: the old instance's notifications of these are never read.
    ASSERT_EQ(mkdir((dir / "new").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "new/inner").c_str(), 0755), 0);
    touch(dir / "new/f");
    touch(dir / "new/inner/g");
    ASSERT_EQ(rmdir((dir / "gone/inner").c_str()), 0);
    ASSERT_EQ(rmdir((dir / "gone").c_str()), 0);
    ASSERT_EQ(rename((dir / "old").c_str(), (dir / "keep/moved").c_str()), 0);
    // A rename half waiting, spans of the old stream's positions, a process
    // remembered for an owner: none of them outlives the old instance.
    mon.handle(&fm, RawEvent(watch_of(dir.path()), IN_MOVED_FROM, "x", 7).get(), capture);
    mon.own_accesses().declare(dir / "keep/a", 0, UINT64_MAX);
    ASSERT_TRUE(add_uidcache(4242, 777, "stale"));
    const int old_fd = mon.stream().poll_fd();

    std::string setting;
    EXPECT_EQ(overflow(setting),
              "Warning: inotify event queue is full.\n"
              "Running: sysctl -w fs.inotify.max_queued_events=65536\n"
              "Warning: events were lost; the tree was rescanned (7 directories)\n");
    EXPECT_EQ(setting, "65536");
    EXPECT_FALSE(fs::exists(stub / "ran"));
    EXPECT_NE(mon.stream().poll_fd(), old_fd);
    EXPECT_EQ(own_instances(), std::vector<size_t>{7});
    // Asked again: the answer comes from /proc, whatever runs there now.
    FileMonitorEvent cached{};
    testing::internal::CaptureStderr();
    pidofuid(4242, &cached);
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(cached.proc == nullptr || std::string(cached.proc) != "stale");

    const Seen moved_out{FSE_RENAME, dir / "x", std::nullopt, 0, std::nullopt, FSE_MOVED_OUT};
    auto deleted = [&](const char *p) { return Seen{FSE_DELETE, dir / p, std::nullopt, 0, std::nullopt}; };
    ASSERT_GE(seen.size(), 5u);
    EXPECT_EQ(std::vector<Seen>(seen.begin(), seen.begin() + 5),
              (std::vector<Seen>{moved_out, deleted("old/sub"), deleted("old"), deleted("gone/inner"),
                                 deleted("gone")}));
    // Found by the walk, in the listing's order: each after its directory.
    std::vector<std::pair<int, std::string>> created;
    for (size_t i = 5; i < seen.size(); ++i) {
        const std::string up = fs::path(seen[i].file).parent_path();
        const bool after_up =
            up == dir.path() || up == dir / "keep" ||
            std::any_of(seen.begin() + 5, seen.begin() + static_cast<long>(i),
                        [&](const Seen &e) { return e.file == up && e.type == FSE_CREATE_DIR; });
        EXPECT_TRUE(after_up) << seen[i] << " before its directory";
        created.emplace_back(seen[i].type, seen[i].file);
    }
    std::sort(created.begin(), created.end());
    EXPECT_EQ(created, (std::vector<std::pair<int, std::string>>{{FSE_CREATE_FILE, dir / "keep/moved/sub/f"},
                                                                 {FSE_CREATE_FILE, dir / "new/f"},
                                                                 {FSE_CREATE_FILE, dir / "new/inner/g"},
                                                                 {FSE_CREATE_DIR, dir / "keep/moved"},
                                                                 {FSE_CREATE_DIR, dir / "keep/moved/sub"},
                                                                 {FSE_CREATE_DIR, dir / "new"},
                                                                 {FSE_CREATE_DIR, dir / "new/inner"}}));
    // The walk was quiet, and what the old instance held is gone with it.
    seen.clear();
    drain();
    EXPECT_TRUE(seen.empty()) << seen.size() << " reported, the first " << seen[0];
    EXPECT_FALSE(mon.has_pending());
    EXPECT_EQ(watch_of(dir / "old/sub"), -1);

    // The registry names the directories by their real paths now.
    seen.clear();
    touch(dir / "keep/moved/sub/h");
    EXPECT_EQ(read_file(dir / "keep/a"), "a");
    drain();
    std::vector<std::pair<int, std::string>> want{{FSE_CREATE_FILE, dir / "keep/moved/sub/h"},
                                                  {FSE_OPEN, dir / "keep/moved/sub/h"},
                                                  {FSE_CLOSE_WRITABLE, dir / "keep/moved/sub/h"},
                                                  {FSE_OPEN, dir / "keep/a"},
                                                  {FSE_STAT_CHANGED, dir / "keep/a"},
                                                  {FSE_CLOSE, dir / "keep/a"}};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(seen_sorted(), want);

    // A hundred more: a larger size each time up to the cap, nothing to
    // report, and still one instance with one watch a directory.
    seen.clear();
    for (int i = 1; i <= 100; ++i) {
        const std::string size = std::to_string(std::min<long>(65536 + 32768L * i, QueueGrowth::max_size));
        ASSERT_EQ(overflow(setting),
                  "Warning: inotify event queue is full.\n"
                  "Running: sysctl -w fs.inotify.max_queued_events=" +
                      size +
                      "\n"
                      "Warning: events were lost; the tree was rescanned (7 directories)\n")
            << i;
        ASSERT_EQ(setting, size) << i;
    }
    EXPECT_TRUE(seen.empty()) << seen[0];
    EXPECT_EQ(own_instances(), std::vector<size_t>{7});
    EXPECT_FALSE(fs::exists(stub / "ran"));
}

// A read that holds the overflow and, after it, what the old instance queued
// once a first read made room: those are not read against the new registry
// (nor out of the old instance's storage, gone with it).
TEST_F(QueueOverflow, WhatFollowsTheOverflowInItsReadIsTheOldInstances) {
    ASSERT_TRUE(guard.set("4096"));
    const bool opened = mon.stream().open();
    guard.restore();
    ASSERT_TRUE(opened);
    ASSERT_EQ(mkdir((dir / "a").c_str(), 0755), 0);
    mon.watch_tree(dir.path().c_str());
    const int f1 = open((dir / "f1").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    const int f2 = open((dir / "f2").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    const int late = open((dir / "late").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(f1, 0);
    ASSERT_GE(f2, 0);
    ASSERT_GE(late, 0);
    drain();
    seen.clear();
    // Writes to two files in turn, so that none merge: the queue overflows.
    for (int i = 0; i < 2100; ++i) {
        ASSERT_EQ(pwrite(f1, "x", 1, 0), 1);
        ASSERT_EQ(pwrite(f2, "x", 1, 0), 1);
    }
    ASSERT_GT(mon.read_batch(&fm, capture), 0);  // room again behind the overflow
    ASSERT_EQ(pwrite(late, "x", 1, 0), 1);
    // The directory that held the first watch goes: the new registry gives
    // the old instance's watch numbers to other directories.
    ASSERT_EQ(rmdir((dir / "a").c_str()), 0);
    testing::internal::CaptureStderr();
    drain();
    const std::string setting = guard.value();
    guard.restore();
    const std::string err = testing::internal::GetCapturedStderr();
    close(f1);
    close(f2);
    close(late);

    EXPECT_EQ(err,
              "Warning: inotify event queue is full.\n"
              "Running: sysctl -w fs.inotify.max_queued_events=65536\n"
              "Warning: events were lost; the tree was rescanned (1 directories)\n");
    EXPECT_EQ(setting, "65536");
    const auto modified =
        std::count_if(seen.begin(), seen.end(), [](const Seen &e) { return e.type == FSE_CONTENT_MODIFIED; });
    EXPECT_EQ(modified, 4096);  // the queue's fill, each one once
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), (Seen{FSE_DELETE, dir / "a", std::nullopt, 0, std::nullopt}));
    for (const Seen &e : seen) EXPECT_EQ(e.file.find("late"), std::string::npos) << e;
    EXPECT_EQ(own_instances(), std::vector<size_t>{1});
}

}  // namespace
