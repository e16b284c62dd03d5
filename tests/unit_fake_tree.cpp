// The real inotify monitor on an in-memory tree (support/fake_kernel_tree.h):
// scripted changes made while it is behind, records held back or split apart
// as the kernel may queue them, and the exact events it delivers once it has
// caught up, driven through its loop-level calls only (watch_tree,
// read_batch, flush_pending, catch_up).
//
// The invariant every row holds the monitor to: a path is either the true
// path at the time or marked as of unknown place.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "backend/inotify/inotify_monitor.h"
#include "common/fd.h"
#include "common/path.h"
#include "fake_kernel_tree.h"
#include "monitor_drain.h"
#include "numbered.h"
#include "temp_dir.h"
#include "trawlet.h"

namespace {

constexpr const char *top = "/trawlet-fake";
const std::string tree = "/trawlet-fake/t";
const std::string outside = "/trawlet-fake/out";

// ---------------------------------------------------------------- what is told

const char *type_name(int type) {
    switch (type) {
        case FSE_CREATE_FILE: return "CREATE_FILE";
        case FSE_CREATE_DIR: return "CREATE_DIR";
        case FSE_DELETE: return "DELETE";
        case FSE_RENAME: return "RENAME";
        case FSE_OPEN: return "OPEN";
        case FSE_CONTENT_MODIFIED: return "CONTENT_MODIFIED";
        case FSE_CLOSE_WRITABLE: return "CLOSE_WRITABLE";
        case FSE_CLOSE: return "CLOSE";
        case FSE_STAT_CHANGED: return "STAT_CHANGED";
        default: return "OTHER";
    }
}

// A path as a row writes it: beneath the tree without its prefix, outside
// it as OUT/... The mark is read in either form the backend gives it: the
// member, or the text it appends to the path.
std::string shown(std::string p, bool &unknown) {
    if (p.ends_with(path::unknown_place)) {
        unknown = true;
        p.resize(p.size() - path::unknown_place.size());
    }
    if (p.rfind(tree + "/", 0) == 0) return p.substr(tree.size() + 1);
    if (p.rfind(outside + "/", 0) == 0) return "OUT/" + p.substr(outside.size() + 1);
    return p;
}

// One event, as a line: "RENAME A -> B", "RENAME A -> ? [out]",
// "OPEN W/f [unknown]".
std::vector<std::string> told;

bool sink(FileMonitor *, FileMonitorEvent *ev) {
    // What the front end shows: a path beneath the root (the watch number
    // the backend gives for a directory's own move is not).
    if (ev->file == nullptr || std::string_view(ev->file).rfind(tree, 0) != 0) return true;
    bool unknown = ev->place_unknown;
    std::string line = type_name(ev->type);
    line += ' ' + shown(ev->file != nullptr ? ev->file : "<null>", unknown);
    if (ev->type == FSE_RENAME) line += " -> " + (ev->newfile != nullptr ? shown(ev->newfile, unknown) : "?");
    if (unknown) line += " [unknown]";
    if (ev->moved == FSE_MOVED_OUT) line += " [out]";
    if (ev->moved == FSE_MOVED_IN) line += " [in]";
    told.push_back(std::move(line));
    return true;
}

// The expected lines, from a row's shorthand, one item each:
//   "D X"      X created (a directory)     "F X"   X created (a file, found)
//   "R A B"    A renamed to B               "R A ?" A moved out of the tree
//   "I A"      A moved in from a place unknown
//   "+ X"      one more write to X (open, write, close)
//   "N X"      a new file X (created, opened, written, closed)
//   "S X"      X's attributes changed       "X X"   X deleted
// A path ending in '!' is marked as of unknown place.
std::vector<std::string> expand(const std::vector<std::string> &items) {
    std::vector<std::string> out;
    for (const std::string &item : items) {
        std::istringstream words(item);
        std::string op, a, b;
        words >> op >> a >> b;
        std::string mark;
        if (a.ends_with('!')) {
            a.pop_back();
            mark = " [unknown]";
        }
        auto add = [&](const char *type, const std::string &rest) { out.push_back(type + (" " + rest)); };
        if (op == "D") add("CREATE_DIR", a + mark);
        if (op == "F") add("CREATE_FILE", a + mark);
        if (op == "S") add("STAT_CHANGED", a + mark);
        if (op == "X") add("DELETE", a + mark);
        if (op == "R" && b != "?") add("RENAME", a + " -> " + b + mark);
        if (op == "R" && b == "?") add("RENAME", a + " -> ?" + mark + " [out]");
        if (op == "I") add("RENAME", a + " -> ?" + mark + " [in]");
        if (op == "N") add("CREATE_FILE", a + mark);
        if (op == "+" || op == "N")
            for (const char *t : {"OPEN", "CONTENT_MODIFIED", "CLOSE_WRITABLE"}) add(t, a + mark);
    }
    return out;
}

// ---------------------------------------------------------------- the script

// A row's steps, ';'-separated, with paths beneath the tree (OUT/... outside
// it): mkdir, rmdir, mv, append, new (a file made, written and closed), rm;
// "hold MASK [n]" holds back the next n records with that bit (MOVED_FROM,
// MOVED_TO, MOVE_SELF, ATTRIB, CREATE), "release" queues them; "read" lets
// the monitor catch up there; "during DIR STEP..." runs the steps right
// after the monitor's next listing of DIR, "amid DIR STEP..." while it lists
// DIR, before the listing's close.
class Script {
public:
    Script(tst::FakeKernelTree &k, std::function<void()> read) : k_(k), read_(std::move(read)) {}

    static std::string where(const std::string &p) {
        return p.rfind("OUT/", 0) == 0 ? outside + p.substr(3) : tree + "/" + p;
    }

    void run(const std::string &steps) {
        std::istringstream in(steps);
        for (std::string step; std::getline(in, step, ';');) one(step);
    }

private:
    static uint32_t bit(const std::string &name) {
        if (name == "MOVED_FROM") return IN_MOVED_FROM;
        if (name == "MOVED_TO") return IN_MOVED_TO;
        if (name == "MOVE_SELF") return IN_MOVE_SELF;
        if (name == "ATTRIB") return IN_ATTRIB;
        if (name == "CREATE") return IN_CREATE;
        ADD_FAILURE() << "no such mask " << name;
        return 0;
    }

    void one(const std::string &step) {
        std::istringstream words(step);
        std::string op, a, b;
        words >> op >> a >> b;
        if (op.empty()) return;
        if (op == "during" || op == "amid") {
            const std::string rest = step.substr(step.find(a) + a.size());
            if (op == "during")
                k_.on_listed(where(a), [this, rest] { one(rest); });
            else
                k_.amid_listing(where(a), [this, rest] { one(rest); });
        } else if (op == "hold") {
            k_.hold(bit(a), b.empty() ? 1 : std::stoi(b));
        } else if (op == "release") {
            k_.release();
        } else if (op == "read") {
            read_();
        } else if (!change(op, a, b)) {
            ADD_FAILURE() << "step failed: " << step << ": " << strerror(errno);
        }
    }

    bool change(const std::string &op, const std::string &a, const std::string &b) {
        if (op == "mkdir") return k_.mkdir(where(a));
        if (op == "rmdir") return k_.rmdir(where(a));
        if (op == "mv") return k_.rename(where(a), where(b));
        if (op == "append") return k_.append(where(a));
        if (op == "rm") return k_.unlink(where(a));
        if (op == "new") return k_.create(where(a)) && k_.write(where(a)) && k_.close(where(a));
        errno = EINVAL;
        return false;
    }

    tst::FakeKernelTree &k_;
    std::function<void()> read_;
};

// ---------------------------------------------------------------- the rows

struct Row {
    std::string name;
    std::string setup;  // the tree before the monitor starts
    std::string phase;  // made while the monitor is behind
    std::vector<std::string> told;
    // Watches at rest; 0: one on every directory of the tree.
    size_t watches = 0;
    std::string later;  // a file made once it is at rest, which it must see
    // Fails on the current code for a real fault: the row is skipped with
    // the reason, and what it sees, until the rebuild mends it.
    std::string known_fault;
    bool check_told = true;
    // Some of it may be lost, when stderr says so with this text: what is
    // told is then what was wanted with some left out, in order.
    std::string loss_told;
    // Said on stderr (a history full, a rescan).
    std::string warned;
    // A history was full: each line told is the wanted one, or one marked
    // in its place (every path told is either true or marked).
    bool or_marked = false;
    // A history was full and what it could not keep was told at once: the
    // lines not marked are the wanted ones, in order, and each wanted line
    // left out is made up for by one marked line, anywhere.
    bool marked_anywhere = false;

    Row(std::string n, std::string s, std::string p, std::vector<std::string> t)
        : name(std::move(n)), setup(std::move(s)), phase(std::move(p)), told(std::move(t)) {}
    Row &at_rest(size_t n) { return watches = n, *this; }
    Row &then(std::string file) { return later = std::move(file), *this; }
    Row &fault(std::string why) { return known_fault = std::move(why), *this; }
    Row &any_told() { return check_told = false, *this; }
    Row &may_lose(std::string said) { return loss_told = std::move(said), *this; }
    Row &says(std::string said) { return warned = std::move(said), *this; }
    Row &marked_in_place() { return or_marked = true, *this; }
    Row &marked_out_of_order() { return marked_anywhere = true, *this; }
};

std::ostream &operator<<(std::ostream &os, const Row &r) { return os << r.name; }

class FakeTree : public testing::TestWithParam<Row> {
protected:
    void SetUp() override {
        told.clear();
        ASSERT_TRUE(k.mkdir(top));
        ASSERT_TRUE(k.mkdir(tree));
        ASSERT_TRUE(k.mkdir(outside));
        fm.root = tree.c_str();
        fm.running = 1;  // as in a run: a stopping monitor does not watch the tree anew
    }
    void TearDown() override { told.clear(); }

    // What the backend's loop does until nothing is left: the backlog and
    // the queue read, then caught up, a moved-from still waiting flushed
    // once nothing more comes.
    void drain() {
        if (!tst::drain(mon, fm, sink, 100000)) ADD_FAILURE() << "the monitor never caught up";
    }

    tst::FakeKernelTree k;  // first: the monitor's stream is gone before it
    InotifyMonitor mon;
    FileMonitor fm{};
};

std::string joined(const std::vector<std::string> &lines) {
    std::string out;
    for (const std::string &l : lines) out += "  " + l + "\n";
    return out;
}

// The direction of a rename line: across the tree's edge, out or in, or
// within it ("" for any other line).
std::string direction(const std::string &line) {
    if (line.ends_with(" [out]")) return "out";
    if (line.ends_with(" [in]")) return "in";
    return line.starts_with("RENAME ") ? "within" : "";
}

// True when each line of got is the wanted one at its place, or a marked
// line in its stead, of the same type and, for a rename, direction: a mark
// says a place may be wrong, not which way a directory went.
bool true_or_marked(const std::vector<std::string> &want, const std::vector<std::string> &got) {
    if (got.size() != want.size()) return false;
    for (size_t i = 0; i < got.size(); ++i) {
        if (got[i] == want[i]) continue;
        if (got[i].find(" [unknown]") == std::string::npos) return false;
        if (got[i].substr(0, got[i].find(' ')) != want[i].substr(0, want[i].find(' ')) ||
            direction(got[i]) != direction(want[i]))
            return false;
    }
    return true;
}

// True when the lines of got not marked are want with some left out, in
// order, and as many lines of got are marked as were left out.
bool true_or_marked_anywhere(const std::vector<std::string> &want, const std::vector<std::string> &got);

// True when got is want with some lines left out, in the same order.
bool left_out_of(const std::vector<std::string> &want, const std::vector<std::string> &got) {
    size_t at = 0;
    for (const std::string &l : got) {
        while (at < want.size() && want[at] != l) ++at;
        if (at == want.size()) return false;
        ++at;
    }
    return true;
}

bool true_or_marked_anywhere(const std::vector<std::string> &want, const std::vector<std::string> &got) {
    std::vector<std::string> unmarked;
    for (const std::string &l : got)
        if (l.find(" [unknown]") == std::string::npos) unmarked.push_back(l);
    return got.size() == want.size() && left_out_of(want, unmarked);
}

TEST_P(FakeTree, ToldAsItHappened) {
    const Row &row = GetParam();
    Script script(k, [this] { drain(); });
    script.run(row.setup);
    ASSERT_TRUE(mon.stream().open());
    testing::internal::CaptureStderr();
    ASSERT_EQ(mon.watch_tree(tree.c_str()), 0);
    drain();
    told.clear();
    script.run(row.phase);
    drain();
    if (!row.later.empty()) {
        script.run("new " + row.later);
        drain();
    }
    mon.flush_pending(&fm, sink);
    mon.catch_up(&fm, sink);
    const std::string err = testing::internal::GetCapturedStderr();

    std::vector<std::string> want = expand(row.told);
    if (!row.later.empty()) {
        const std::vector<std::string> last = expand({"N " + row.later});
        want.insert(want.end(), last.begin(), last.end());
    }
    std::vector<std::string> got = told;
    const size_t watches = row.watches != 0 ? row.watches : k.directories(tree);
    std::string wrong;
    if (!row.loss_told.empty()) {
        if (err.find(row.loss_told) == std::string::npos) wrong += "no loss told\n";
        if (!left_out_of(want, got)) wrong += "told:\n" + joined(got) + "wanted some of:\n" + joined(want);
    } else if (row.marked_anywhere) {
        if (!true_or_marked_anywhere(want, got))
            wrong += "told:\n" + joined(got) + "wanted, or marked anywhere:\n" + joined(want);
    } else if (row.or_marked) {
        if (!true_or_marked(want, got))
            wrong += "told:\n" + joined(got) + "wanted, or marked:\n" + joined(want);
    } else if (row.check_told && got != want) {
        wrong += "told:\n" + joined(got) + "wanted:\n" + joined(want);
    }
    if (!row.warned.empty() && err.find(row.warned) == std::string::npos)
        wrong += "not said: " + row.warned + "\n";
    if (k.watches() != watches)
        wrong += "watches " + std::to_string(k.watches()) + ", wanted " + std::to_string(watches) + "\n";
    if (mon.watched() != k.watches())
        wrong += "the monitor counts " + std::to_string(mon.watched()) + " watches\n";
    if (!row.known_fault.empty()) {
        if (wrong.empty()) FAIL() << "passes now: clear its known_fault (" << row.known_fault << ")";
        GTEST_SKIP() << "known fault: " << row.known_fault << "\n" << wrong;
    }
    EXPECT_EQ(wrong, "") << "stderr:\n" << err;
}

// The cases of the end-to-end tree table (e2e_tree.cpp), whose outputs the
// real kernel gave; then what only a script can arrange.
// Beyond each bound: RenameLog's 4096 renames, MovesAhead's 4096
// directories, HeldBack's 4 MiB (each write 3 records of 32 bytes).
constexpr int RENAMES = 4100, ADOPT = 4100, HELD = 45000;
// Records between the halves of a rename beyond what is kept (4 a new file).
constexpr int BETWEEN = 1100;
std::vector<Row> rows() {
    std::vector<Row> r;
    // Steps of e2e_tree.cpp.
    r.push_back(
        Row("MovesReadLateLeaveAMonitorAtRest", "",
            "mkdir d10; mv d10 m12; mv m12 m16; mv m16 OUT/out17; mkdir d21; mkdir d24; mv d24 d21/m29;"
            "mv OUT/out17 d21/m29/back31; mkdir d21/d32; mkdir d21/m29/back31/d33;"
            "mkdir d21/m29/back31/d36; mv d21/m29 d21/d32/m37; mv d21 m39;"
            "mv m39/d32/m37/back31 OUT/out42; mv OUT/out42 m39/d32/m37/back43;"
            "mkdir m39/d32/m37/back43/d33/d45; mkdir d48; read;"
            "mv m39 m61; mv m61 OUT/out62; mkdir d63; mv d48 m64; mv OUT/out62 back66; mkdir d63/d70;"
            "mv back66/d32/m37/back43/d33/d45 m71; mv back66/d32/m37 back66/m73;"
            "mv back66/m73/back43 m64/m75; mv d63/d70 m86; mv m64 m71/m93; mkdir d105;"
            "mv m71/m93/m75/d36 d105/m108; read;"
            "mkdir d105/m108/d132; mv d105/m108 m71/m93/m75/m143; mkdir m71/m93/m75/d153;"
            "mv m71/m93/m75 m71/m93/m161; read;"
            "mv m71/m93/m161 OUT/out178; mkdir m86/d184; mkdir d188; mv m71 m202; mv m202/m93 d188/m204;"
            "mv OUT/out178 m86/d184/back205; mv d188 m86/d184/back205/d153/m208;"
            "mv m86/d184/back205/m143 m86/d184/back205/d153/m208/m204/m209; read;"
            "mv m86/d184/back205/d153/m208/m204/m209/d132 m86/m229; mv m86/d184 m86/m229/m232",
            {})
            .any_told());
    r.push_back(Row("UnknownPlaceHeldUntilFound", "mkdir W; new W/f",
                    "mkdir P; mv W P/W; append P/W/f; mv P Q", {"D P", "R W ?", "R P Q", "I Q/W", "+ P/W/f"})
                    .at_rest(3)
                    .then("Q/W/g"));
    r.push_back(Row("NeverFoundHeldAsOfUnknownPlace", "mkdir W; new W/f",
                    "mkdir P; mv W P/W; append P/W/f; mv P OUT/P", {"D P", "R W ?", "R P ?", "+ W/f!"})
                    .at_rest(1));
    r.push_back(Row("WriteBeneathTwoFoundAheadPlacedBeforeBoth", "mkdir P; mkdir P/Q; new P/Q/f",
                    "mkdir N; mkdir M; append P/Q/f; mv P N/P; mv N/P/Q M/Q",
                    {"D N", "D M", "+ P/Q/f", "R P N/P", "R N/P/Q M/Q"})
                    .at_rest(5));
    r.push_back(Row("FoundAheadOfTwoMovesStaysWatched", "mkdir W; new W/f",
                    "mkdir N; mv W V; append V/f; mv V N/V", {"D N", "R W V", "+ V/f", "R V N/V"})
                    .at_rest(3)
                    .then("N/V/g"));
    // Writes before a move only the directory itself told are marked.
    r.push_back(Row("MoveOnlySelfToldInNewDir", "mkdir W; new W/f",
                    "mkdir N; mv W N/W; append N/W/f; mv N/W N/V", {"D N", "R W N/V", "+ N/V/f!"})
                    .then("N/V/g"));
    r.push_back(Row("SeemedToLeaveFoundAfterTwoMoves", "mkdir W; new W/f",
                    "mkdir A; mv W A/W; append A/W/f; mv A/W X; mkdir B; mv X B/X",
                    {"D A", "R W ?", "I X", "D B", "I B/X", "+ B/X/f!", "R X ?"})
                    .then("B/X/g"));
    r.push_back(Row("SeemedToLeaveFoundAfterOneMove", "mkdir W; new W/f",
                    "mkdir A; mv W A/W; mv A B; append B/W/f; mv B/W B/V",
                    {"D A", "R W ?", "R A B", "I B/V", "+ B/V/f!"})
                    .then("B/V/g"));
    r.push_back(Row("FoundInADirectoryThatMovedUnseen", "mkdir W; new W/f",
                    "mkdir A; mkdir A/N; mv W A/N/W; append A/N/W/f; mv A/N A/M",
                    {"D A", "D A/M", "R W A/M/W", "+ A/M/W/f!"})
                    .then("A/M/W/g"));
    r.push_back(Row("SeemedToLeaveFoundInADirectoryThatMovedUnseen", "mkdir W; new W/f",
                    "mkdir A; mkdir A/N; mv W A/N/W; append A/N/W/f; mv A/N A/M; mv A B",
                    {"D A", "R W ?", "R A B", "D B/M", "I B/M/W", "+ B/M/W/f!"})
                    .then("B/M/W/g"));
    // A directory removed, or moved out, from one that seemed to leave, before
    // a walk found that one again: what it queued is told, marked, at its
    // last place known before its parent left, not beneath the found place,
    // where it never was (from the soak: marked paths that never existed).
    r.push_back(Row("RemovedWhileItsParentSeemedGone", "mkdir W; mkdir W/S; new W/S/f",
                    "mkdir A; mv W A/W; append A/W/S/f; rm A/W/S/f; rmdir A/W/S; mv A/W X; mkdir B; mv X B/X",
                    {"D A", "R W ?", "I X", "D B", "I B/X", "+ W/S/f!", "X W/S/f!", "X B/X/S!", "R X ?"})
                    .then("B/X/g"));
    r.push_back(Row("MovedOutWhileItsParentSeemedGone", "mkdir W; mkdir W/S; new W/S/f",
                    "mkdir A; mv W A/W; append A/W/S/f; mv A/W/S OUT/S; mv A/W X; mkdir B; mv X B/X",
                    {"D A", "R W ?", "I X", "D B", "I B/X", "+ W/S/f!", "R B/X/S! ?", "R X ?"})
                    .then("B/X/g"));
    // Moved off to a place no walk reaches in time, then written to: it
    // keeps that last place known, as it leaves from there.
    r.push_back(
        Row("MovedOffWhileItsParentSeemedGoneThenWritten", "mkdir W; mkdir W/S; new W/S/f",
            "mkdir A; mv W A/W; mv A/W/S A/R; new A/R/g; rm A/R/g; rm A/R/f; rmdir A/R; mv A/W X; mkdir B;"
            "mv X B/X",
            {"D A", "R W ?", "I X", "D B", "I B/X", "R B/X/S! ?", "R X ?", "N W/S/g!", "X W/S/g!",
             "X W/S/f!"})
            .then("B/X/h"));
    // The same for one a walk found ahead of its move into a directory that
    // moved unseen: what a directory in it queued before it was removed is
    // at its place before that move, not beneath the found place.
    r.push_back(
        Row("RemovedFromADirectoryFoundAheadInAPlaceUnsure", "mkdir W; mkdir W/S; new W/S/f",
            "mkdir D; mkdir D/A; mv W D/A/W; append D/A/W/S/f; rm D/A/W/S/f; rmdir D/A/W/S; mv D/A D/B",
            {"D D", "D D/B", "R W D/B/W", "+ W/S/f!", "X W/S/f!", "X D/B/W/S!"})
            .then("D/B/W/g"));
    // Its removal read only after the walk that found its parent again.
    r.push_back(Row("RemovedBeforeItsParentWasFoundButReadAfter", "mkdir W; mkdir W/S; new W/S/f",
                    "mkdir A; mv W A/W; mv A B; append B/W/S/f; rm B/W/S/f; rmdir B/W/S; mv B/W B/X",
                    {"D A", "R W ?", "R A B", "I B/X", "+ W/S/f!", "X W/S/f!", "X B/X/S!"})
                    .then("B/X/g"));
    r.push_back(Row("WalkOwedBeneathAReturningDirectoryInOrder", "mkdir W; mkdir P; new W/f",
                    "mkdir P/A; mv W P/A/W; mv P OUT/P; mv OUT/P Q; append Q/A/W/f; mkdir after",
                    {"D P/A", "R W ?", "R P ?", "I Q", "I Q/A/W", "+ Q/A/W/f", "D after"})
                    .at_rest(5));
    r.push_back(
        Row("MadeWhileItsParentSeemedGoneIsWatched", "mkdir W",
            "mkdir A; mv W A/W; mkdir A/W/D; mkdir A/W/E; mv A/W/E OUT/E; mv A/W X; mkdir B; mv X B/X",
            {"D A", "R W ?", "I X", "D B", "I B/X", "D B/X/D!", "D B/X/E!", "R B/X/E! ?", "R X ?"})
            .at_rest(5)
            .then("B/X/D/g"));
    r.push_back(Row("RenamedBeforeItsCreationWasReadIsWatched", "",
                    "mkdir d; mkdir d/inner; mv d e; mkdir f; mv f e/inner/g",
                    {"D d", "R d e", "D e/inner", "D e/inner/g", "D f", "R f ?"})
                    .at_rest(4)
                    .then("e/inner/g/h"));

    // A directory moved out of one that seemed to leave (its moved-from is
    // held back with it), into a place no walk could reach any more: its
    // moved-to is told as a move in, and once the moved-from is released,
    // the directory is where that put it, and what it queued is told there
    // (from the soak: told, marked, at a path that never was).
    r.push_back(Row("MovedOutOfADetachedDirectoryThenWritten",
                    "mkdir d1; mkdir d1/d2; mkdir d3; mkdir d3/d4; mkdir d5; new d5/f6; new f7",
                    "mkdir d5/d9; mkdir d5/d9/d10; new d5/d9/d10/f11; mv d5/d9 d3/r12; read;"
                    "append d5/f6; mkdir d1/d2/a13; mv d3/r12 d1/d2/a13/r12; mv d1/d2/a13/r12/d10 d1/r14;"
                    "append f7; mv d1 d3/r15; mv d5 d3/d4/r16; append d3/r15/r14/f11; rm d3/r15/r14/f11;"
                    "rmdir d3/r15/r14; read; rmdir d3/r15/d2/a13/r12; rmdir d3/r15/d2/a13; rmdir d3/r15/d2; "
                    "rmdir d3/r15",
                    {"D d5/d9", "R d5/d9 d3/r12", "D d3/r12/d10", "F d3/r12/d10/f11", "+ d5/f6",
                     "D d1/d2/a13", "R d3/r12 ?", "I d1/r14", "+ f7", "R d1 d3/r15", "I d3/r15/d2/a13/r12",
                     "R d5 d3/d4/r16", "+ d3/r15/r14/f11", "X d3/r15/r14/f11", "X d3/r15/r14",
                     "X d3/r15/d2/a13/r12", "X d3/r15/d2/a13", "X d3/r15/d2", "X d3/r15"}));
    // A directory removed while the monitor lists it: the listing's close
    // comes on the parent after the removal (an open directory can be
    // removed). It is the monitor's own.
    r.push_back(
        Row("ListingClosedAfterItsDirectoryWasRemoved", "", "mkdir A; amid A rmdir A", {"D A", "X A"}));
    // The halves of a rename apart, other records between them (inotify(7):
    // "usually", not always, one right after the other).
    r.push_back(Row("SplitHalvesOfAFileRename", "mkdir A; new A/f",
                    "hold MOVED_TO; mv A/f A/g; new A/h; release", {"R A/f A/g", "N A/h"}));
    r.push_back(Row("SplitHalvesOfADirectoryRename", "mkdir A; new A/f",
                    "hold MOVED_TO; mv A B; new h; release; append B/f", {"R A B", "N h", "+ B/f"})
                    .at_rest(2));
    // More between the halves than the monitor keeps waiting (4096
    // records): the halves are told as a move out and a move in, and what
    // came between in stream order, each at a true path.
    for (const bool dir : {false, true}) {
        std::string phase = dir ? "hold MOVED_TO; mv A B;" : "hold MOVED_TO; mv A/f A/g;";
        std::vector<std::string> want = {dir ? "R A ?" : "R A/f ?"};
        for (int i = 0; i < BETWEEN; ++i) {
            phase += "new h" + std::to_string(i) + ";";
            want.push_back("N h" + std::to_string(i));
        }
        want.emplace_back(dir ? "I B" : "I A/g");
        phase += "release";
        if (dir) {
            phase += "; append B/f";
            want.emplace_back("+ B/f");
        }
        r.push_back(Row(dir ? "SplitHalvesOfADirectoryRenameBeyondTheBound"
                            : "SplitHalvesOfAFileRenameBeyondTheBound",
                        "mkdir A; new A/f", phase, want)
                        .at_rest(2));
    }
    // A directory made while a watched directory's moved-from waits: its
    // walk is made when its record is read, not after what was read later,
    // so that a directory it finds whose last move only its own MOVE_SELF
    // told (D, moved into A before the walk and renamed there unseen) has
    // what it queued before that move marked (from the soak, seed 246: told
    // unmarked at a path that never was).
    r.push_back(Row("WalkOfADirectoryMadeWhileAMoveWaits", "mkdir L; mkdir P; mkdir P/D",
                    "mv L OUT/L; mkdir A; mv P/D A/D; new A/D/t; new z; mv A/D A/E",
                    {"R L ?", "D A", "R P/D A/E", "N A/E/t!", "N z"})
                    .at_rest(4));
    r.push_back(Row("MoveSelfAfterLaterRecords", "mkdir A; new A/f",
                    "hold MOVE_SELF; mv A B; append B/f; release", {"R A B", "+ B/f"})
                    .at_rest(2));
    // Two halves one right after the other, of two renames: a move out and a
    // move in, each with its own cookie.
    r.push_back(Row("MoveOutThenMoveInAreNoPair", "mkdir A; new A/f; new OUT/g", "mv A/f OUT/f; mv OUT/g A/g",
                    {"R A/f ?", "I A/g"}));
    // mv A B over an empty watched B: MOVED_FROM, MOVED_TO, IN_ATTRIB|IN_ISDIR
    // on B, and only then A's MOVE_SELF, and B's removal.
    r.push_back(Row("AttribBeforeMoveSelfOverAnEmptyDirectory", "mkdir A; mkdir B; new A/f",
                    "mv A B; append B/f", {"R A B", "+ B/f"})
                    .at_rest(2)
                    .then("B/g"));
    // The walk's own listings dropped from the backlog, with another's
    // records between them kept.
    r.push_back(Row("ListingNoiseDroppedAroundOthersRecords", "",
                    "mkdir N; mkdir N/a; new N/x; during N new r", {"D N", "D N/a", "F N/x", "N r"}));
    // A directory renamed into another while the monitor lists it, while a
    // file's moved-from waits for a moved-to that no watch queued: the
    // listing's close comes on the new parent's watch under the new name,
    // after the rename, both read while the moved-from waits. It is the
    // monitor's own.
    r.push_back(Row("ListingClosedUnderItsNewNameWhileAMoveWaits", "mkdir P; new f",
                    "mkdir P/A; mv f P/A/f; amid P/A mv P/A B", {"D P/A", "F P/A/f", "R f ?", "R P/A B"}));
    // Adoption: a walk gets back a watch number registered already.
    r.push_back(Row("AdoptedDirectoryMovesWithItsRegistration", "mkdir W; new W/f",
                    "mkdir N; mv W N/W; append N/W/f", {"D N", "R W N/W", "+ N/W/f"})
                    .at_rest(3)
                    .then("N/W/g"));
    r.push_back(Row("WriteBeforeAnAdoptedMoveKeepsItsPath", "mkdir W; new W/f",
                    "append W/f; mkdir N; mv W N/W; append N/W/f", {"+ W/f", "D N", "R W N/W", "+ N/W/f"})
                    .at_rest(3));
    // A directory moved out of one a walk found ahead of its move, before
    // that move: it left from the old place, and what it held back is told
    // at that place, marked, not beneath where the walk found its parent.
    r.push_back(Row("LeftADirectoryFoundAheadOfItsMove", "mkdir A; mkdir A/W; new A/W/f",
                    "mkdir N; mv A/W OUT/W; mv A N/A; rm OUT/W/f", {"D N", "R A/W ?", "R A N/A", "X A/W/f!"})
                    .at_rest(3));
    // Found by a walk after a move its moved-from told and one its own
    // MOVE_SELF alone told (a record between the two, or the kernel merges
    // them): what it queued before its moved-from is at its old place for
    // sure, since the untold move came after, and is not marked.
    r.push_back(Row("WrittenBeforeAMoveFoundAheadOfAnUntoldOne", "mkdir D; mkdir D/W; mkdir OUT/R",
                    "mv OUT/R R; new D/W/t; mv D/W R/V; new z; mv R/V R/U",
                    {"I R", "N D/W/t", "R D/W R/U", "N z"})
                    .at_rest(4));
    // A walk finds a directory ahead of its moved-from, and its return
    // from outside, into a directory not watched yet, is told by its second
    // IN_MOVE_SELF alone (a record between keeps the two apart): what it
    // queued before its moved-from is at its old place, known (from the
    // soak: marked needlessly).
    r.push_back(Row("WriteBeforeAMoveOutAndAnUnseenReturnKeepsItsPath", "mkdir d1; mkdir d4",
                    "mkdir a10; new d4/f11; mv d4 OUT/d4; mkdir d1/d12; mv OUT/d4 a10/d4",
                    {"D a10", "N d4/f11", "R d4 a10/d4", "D d1/d12"})
                    .then("a10/d4/g"));
    // The same beneath a directory found where it moved unseen: until its
    // own moved-from is read, a directory is beneath the parent it had, not
    // beneath the one a walk found it in, and that one's unseen move leaves
    // unknown only what is queued in it after its own moved-from (from the
    // soak: writes marked needlessly).
    r.push_back(Row("WriteBeforeAMoveIntoADirectoryMovedUnseenKeepsItsPath",
                    "mkdir d1; new d1/f2; mkdir d3; mkdir d5",
                    "mkdir d3/d9; mkdir d5/a10; mv d3 d5/a10/d3; new d1/f11; append d1/f2;"
                    "mv d1 d5/a10/d3/d9/r12; mkdir d5/a10/d3/a14; mv d5/a10/d3 d5/a10/r15",
                    {"D d3/d9", "D d5/a10", "R d3 d5/a10/r15", "N d1/f11", "+ d1/f2",
                     "R d1 d5/a10/r15/d9/r12", "D d5/a10/r15/a14!"})
                    .then("d5/a10/r15/d9/r12/g"));
    // A directory moved out of one that seemed to leave and never came
    // back, into the tree: its moved-from, held back there, is told as of a
    // place unknown, and as a move out, as the half of a rename it is.
    r.push_back(Row("MovedFromHeldInALostDirectoryIsAMoveOut", "mkdir r32; mkdir r32/d27",
                    "mkdir a33; mv r32 a33/r32; mv a33/r32/d27 r34; rmdir a33/r32",
                    {"D a33", "R r32 ?", "I r34", "R r32/d27! ?"})
                    .then("r34/g"));
    // A directory moved out of one that seemed to leave, into the tree (a
    // lone moved-to), then renamed in the tree while what it queued is held
    // back: what it queued after its moved-to is at the place that moved-to
    // told, dated by the rename; only the IN_MOVE_SELF of a move before the
    // walk that no rename told leaves it unknown (from the soak: marked
    // needlessly). Its moved-from, held back in the directory that never
    // came back, is told as of a place unknown.
    r.push_back(Row("WrittenAfterALoneMovedToThenRenamedKeepsItsPath", "mkdir r32; mkdir r32/d27",
                    "mkdir a33; mv r32 a33/r32; mv a33/r32/d27 r34; rmdir a33/r32; new r34/t35; mv r34 r36",
                    {"D a33", "R r32 ?", "I r34", "R r34 r36", "N r34/t35", "R r32/d27! ?"})
                    .then("r36/g"));
    // A walk finds a directory ahead of three moves: out of the tree (into
    // a directory not watched yet), back in from there (a lone moved-to),
    // and out of that place again into the directory walked. What it
    // queued between the last two was at a place the registry never had:
    // marked, not told beneath the place found (from the soak: a path that
    // never existed, unmarked).
    r.push_back(Row("WrittenBetweenTwoHalfToldMovesOfAnAdoptedDirectoryIsMarked",
                    "mkdir d45; mkdir d45/r47; mkdir a52; mkdir a52/d48",
                    "mkdir a55; mkdir a52/d48/a57; mv d45/r47 a52/d48/a57/r47; mv a52/d48/a57/r47 r62;"
                    "new r62/t67; rm r62/t67; mv r62 a55/r68",
                    {"D a55", "D a52/d48/a57", "R d45/r47 a55/r68", "I r62", "N a55/r68/t67!",
                     "X a55/r68/t67!", "R r62 ?"})
                    .then("a55/r68/g"));
    // A walk finds a directory beneath one that came from a place unknown
    // (so unsure up to the walk), ahead of two moves of it: the first, a
    // rename both halves told, takes it on its way; what it queues before
    // the second is at the place the first put it, known (from the soak:
    // marked needlessly).
    r.push_back(Row("WrittenOnItsWayToAnUnsurePlaceKeepsItsPath", "mkdir d1; mkdir d3; mkdir d4",
                    "mkdir d4/a10; mv d4 d3/r12; mv d3/r12 r14; mkdir r14/a10/d32; mkdir r14/a10/d33;"
                    "mv r14/a10/d33 r14/a10/d32/r36; mv r14/a10 d1/r40; mv d1/r40/d32 d1/r43; mv r14 r44;"
                    "new r44/t46; mv r44 d1/r43/r36/r47",
                    {"D d4/a10", "R d4 d3/r12", "R d3/r12 r14", "R r14/a10 d1/r40", "I d1/r43", "R r14 r44",
                     "N r44/t46", "R r44 d1/r43/r36/r47"})
                    .then("d1/r43/r36/r47/g"));
    // Each bounded history full.
    {
        std::string phase;
        std::vector<std::string> want;
        for (int i = 0; i < 1030; ++i) {
            phase += "mkdir A/d" + std::to_string(i) + ";";
            want.push_back("D A/d" + std::to_string(i));
        }
        want.emplace_back("R A B");
        // The walks that did not fit are made by watching the tree anew:
        // what it finds is told as the rescan's difference.
        for (int i = 1024; i < 1030; ++i) want.push_back("D B/d" + std::to_string(i));
        r.push_back(Row("OwedWalksBeyondTheDeferredBound", "mkdir A", phase + "mv A B", want)
                        .then("B/d1029/g")
                        .says("the tree was rescanned (1032 directories)"));
    }
    {
        std::string phase = "mkdir P; mv W P/W; append P/W/f; mv P P2;";
        std::vector<std::string> want = {"D P", "R W ?", "R P P2"};
        for (int i = 0; i < RENAMES; ++i) {
            phase += "mv Z" + std::to_string(i) + " Z" + std::to_string(i + 1) + ";";
            want.push_back("R Z" + std::to_string(i) + " Z" + std::to_string(i + 1));
        }
        // The log let go of the oldest renames, P's among them: the held
        // write cannot be dated back to P/W/f, and is told at the last path
        // that can, marked.
        for (const char *item : {"R P2 Q", "I Q/W", "+ P2/W/f!"}) want.emplace_back(item);
        r.push_back(
            Row("RenamesBeyondTheRenameLogBound", "mkdir W; new W/f; mkdir Z0", phase + "mv P2 Q", want)
                .says("directory renames while events are held back are more than can be kept"));
    }
    {
        std::string setup, phase = "mkdir N;";
        std::vector<std::string> want = {"D N"};
        for (int i = 0; i < ADOPT; ++i) {
            const std::string w = tst::numbered("W", i);
            setup += "mkdir " + w + ";";
            phase += "mv " + w + " N/" + w + ";";
            want.push_back("R " + w + " N/" + w);
        }
        setup += "new W0/f";
        phase += "append N/W0/f";
        want.emplace_back("+ N/W0/f");
        // Those not kept are told as moves within the tree from their old
        // paths to a place unknown, marked (they stayed in the tree); every
        // other line is the true one or marked.
        r.push_back(Row("AdoptionsBeyondTheirBound", setup, phase, want)
                        .marked_in_place()
                        .says("directories found ahead of their moves are more than can be kept"));
    }
    {
        // More held back than HeldBack keeps: what does not fit is told at
        // once, at the last path known, marked, and that is said; nothing is
        // lost, and nothing told is at a wrong place unmarked.
        std::string phase = "mkdir P; mv W P/W;";
        std::vector<std::string> want = {"D P", "R W ?", "R P Q", "I Q/W"};
        for (int i = 0; i < HELD; ++i) {
            phase += "append P/W/f;";
            want.emplace_back("+ P/W/f");
        }
        r.push_back(
            Row("HeldBackBeyondItsBound", "mkdir W; new W/f", phase + "mv P Q", want)
                .at_rest(3)
                .marked_out_of_order()
                .says("events in directories that seemed to leave the tree are more than can be kept"));
    }
    {
        // One walk finds more directories ahead of their moves than
        // MovesAhead keeps: the last of them then moved again where only its
        // own MOVE_SELF tells it, and what it queued before that is marked.
        std::string setup, phase = "mkdir N;";
        std::vector<std::string> want = {"D N"};
        const std::string last = "W" + std::to_string(ADOPT - 1);
        for (int i = 0; i < ADOPT; ++i) {
            const std::string w = tst::numbered("W", i);
            setup += "mkdir " + w + ";";
            phase += "mv " + w + " N/" + w + ";";
            want.push_back("R " + w + " N/" + (w == last ? "z" : w));
        }
        setup += "new " + last + "/f";
        phase += "append N/" + last + "/f; mv N/" + last + " N/z";
        want.emplace_back("+ N/z/f!");
        r.push_back(Row("UnseenMovesBeyondTheirBound", setup, phase, want)
                        .marked_in_place()
                        .says("directories found ahead of their moves are more than can be kept"));
    }
    return r;
}

INSTANTIATE_TEST_SUITE_P(Rows, FakeTree, testing::ValuesIn(rows()),
                         [](const testing::TestParamInfo<Row> &i) { return i.param.name; });

}  // namespace

// ---------------------------------------------------------------- the fake itself

// The records of one instance, as a row writes them: the watch by the index
// of its path among those watched, the mask, the name, and the cookie by the
// order in which cookies first appear (0: none).
std::vector<std::string> shown_records(const char *data, size_t size, const std::vector<int> &wds) {
    std::vector<std::string> out;
    std::vector<uint32_t> cookies;
    NotificationStream::for_each(
        NotificationStream::Batch{data, size, 0}, [&](const inotify_event *ie, uint64_t) {
            const auto at = std::find(wds.begin(), wds.end(), ie->wd);
            std::string s = at == wds.end() ? "wd?" : "w" + std::to_string(at - wds.begin());
            s += " " + std::to_string(ie->mask) + " " + std::string(notification_name(ie));
            if (ie->cookie != 0) {
                auto c = std::find(cookies.begin(), cookies.end(), ie->cookie);
                if (c == cookies.end()) c = cookies.insert(cookies.end(), ie->cookie);
                s += " c" + std::to_string(c - cookies.begin() + 1);
            }
            out.push_back(std::move(s));
            return true;
        });
    return out;
}

// The same operations on a real directory with a real instance and on the
// fake tree queue the same records, watch numbers and cookies aside.
TEST(FakeKernelTreeItself, QueuesWhatTheKernelQueues) {
    struct Case {
        const char *setup;    // directories, and files (names starting with f or g)
        const char *watched;  // the directories watched, in order
        const char *op;
    };
    const Case cases[] = {
        {"A", "., A", "mkdir B"},
        {"A", "., A", "rmdir A"},
        {"", ".", "new f"},
        {"f", ".", "append f"},
        {"f", ".", "rm f"},
        {"f g", ".", "mv f g"},
        {"A", "., A", "mv A B"},
        {"A P", "., A, P", "mv A P/A"},
        {"A B", "., A, B", "mv A B"},
        {"A O", "., A", "mv A O/A"},
        {"O O/A", "., O/A", "mv O/A A"},
        {"A A/f A/B", "., A", "list A"},
    };
    for (const Case &c : cases) {
        // In the test's own directory, not in /tmp: a walk of /tmp by any
        // other program would list it, and its listing be queued here too.
        tst::TempDir real(".");
        tst::FakeKernelTree fake;
        ASSERT_TRUE(fake.mkdir(top));
        ASSERT_TRUE(fake.mkdir(tree));
        std::istringstream setup(c.setup);
        for (std::string p; setup >> p;) {
            const bool file = p.back() == 'f' || p.back() == 'g';
            const std::string at = real / p;
            ASSERT_EQ(file ? ::close(::open(at.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644))
                           : ::mkdir(at.c_str(), 0755),
                      0)
                << at;
            ASSERT_TRUE(file ? fake.create(tree + "/" + p) : fake.mkdir(tree + "/" + p));
        }
        const UniqueFd rfd(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
        ASSERT_TRUE(rfd);
        const UniqueFd ffd(fake.init());
        std::vector<int> rwds, fwds;
        std::istringstream watched(c.watched);
        for (std::string p; std::getline(watched, p, ',');) {
            p.erase(0, p.find_first_not_of(' '));
            const std::string rel = p == "." ? "" : "/" + p;
            rwds.push_back(inotify_add_watch(rfd.get(), (real.path() + rel).c_str(), IN_ALL_EVENTS));
            fwds.push_back(fake.add_watch(ffd.get(), tree + rel, IN_ALL_EVENTS, false));
            ASSERT_GE(rwds.back(), 0) << strerror(errno);
        }
        std::istringstream words(c.op);
        std::string op, a, b;
        words >> op >> a >> b;
        std::vector<DirEntry> entries;
        if (op == "list") {
            const UniqueFd rdir(open_dir_of_system(AT_FDCWD, real / a));
            ASSERT_TRUE(rdir && list_dir_of_system(rdir.get(), entries, false));
            const UniqueFd fdir(fake.open_dir(AT_FDCWD, tree + "/" + a));
            ASSERT_TRUE(fdir && fake.list_dir(fdir.get(), entries, false));
        } else if (op == "mkdir") {
            ASSERT_EQ(::mkdir((real / a).c_str(), 0755), 0);
            ASSERT_TRUE(fake.mkdir(tree + "/" + a));
        } else if (op == "rmdir") {
            ASSERT_EQ(::rmdir((real / a).c_str()), 0);
            ASSERT_TRUE(fake.rmdir(tree + "/" + a));
        } else if (op == "new" || op == "append") {
            const int fd = ::open((real / a).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            ASSERT_EQ(::write(fd, "x", 1), 1);
            ::close(fd);
            if (op == "new")
                ASSERT_TRUE(fake.create(tree + "/" + a) && fake.write(tree + "/" + a) &&
                            fake.close(tree + "/" + a));
            else
                ASSERT_TRUE(fake.append(tree + "/" + a));
        } else if (op == "rm") {
            ASSERT_EQ(::unlink((real / a).c_str()), 0);
            ASSERT_TRUE(fake.unlink(tree + "/" + a));
        } else {
            ASSERT_EQ(::rename((real / a).c_str(), (real / b).c_str()), 0);
            ASSERT_TRUE(fake.rename(tree + "/" + a, tree + "/" + b));
        }
        std::vector<char> buf(65536);
        const ssize_t rn = ::read(rfd.get(), buf.data(), buf.size());
        const std::vector<std::string> from_kernel = shown_records(buf.data(), rn > 0 ? size_t(rn) : 0, rwds);
        const ssize_t fn = fake.read(ffd.get(), buf.data(), buf.size());
        EXPECT_EQ(fake.queued(ffd.get()), 0u);
        EXPECT_EQ(shown_records(buf.data(), fn > 0 ? size_t(fn) : 0, fwds), from_kernel)
            << c.setup << ": " << c.op;
    }
}

// Watch numbers are never handed out again in an instance; a full queue
// takes one overflow and drops what follows.
TEST(FakeKernelTreeItself, NumbersWatchesOnceAndOverflows) {
    tst::FakeKernelTree fake;
    ASSERT_TRUE(fake.mkdir(top));
    const UniqueFd fd(fake.init());
    const int first = fake.add_watch(fd.get(), top, IN_ALL_EVENTS, false);
    ASSERT_EQ(fake.rm_watch(fd.get(), first), 0);
    EXPECT_EQ(fake.add_watch(fd.get(), top, IN_ALL_EVENTS, false), first + 1);
    EXPECT_EQ(fake.add_watch(fd.get(), top, IN_ALL_EVENTS, false), first + 1);  // watched already
    fake.limit_queue(3);
    for (const char *d : {"/a", "/b", "/c", "/d"}) ASSERT_TRUE(fake.mkdir(std::string(top) + d));
    // The removal's IN_IGNORED, a and b, and the overflow past them.
    ASSERT_EQ(fake.queue().size(), 4u);
    EXPECT_EQ(fake.queue().back(), (tst::FakeKernelTree::Record{-1, IN_Q_OVERFLOW, 0, {}}));
}
