// End-to-end tests of the shape of the watched tree: whatever the directories
// do while the monitor is behind, what it watches stays a tree of the real
// directories beneath the root, and no symbolic link is ever followed.
//
// The monitor is put behind on purpose: stopped with SIGSTOP while the tree
// changes, and let go with SIGCONT, so that it reads notifications of a tree
// that has moved on since.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "envelope_records.h"
#include "monitor_helpers.h"
#include "run.h"
#include "schema_check.h"

using namespace e2e;

namespace {

using Clock = std::chrono::steady_clock;

// A resident size no monitor of these small trees comes near; a registry
// that loops while building a path passes it within a second.
constexpr long runaway_rss_kb = 512 * 1024;

// What /proc tells of a process.
struct ProcState {
    char state = '?';          // R, S, T, ...
    long long cpu_ticks = -1;  // user and system time
    long rss_kb = -1;
    bool in_ppoll = false;  // blocked in ppoll(2): the loop's only wait
};

ProcState proc_state(pid_t pid) {
    ProcState s;
    const std::string dir = "/proc/" + std::to_string(pid) + "/";
    const std::string stat = read_file(dir + "stat");
    const size_t close = stat.rfind(')');
    if (close != std::string::npos) {
        std::istringstream in(stat.substr(close + 2));
        std::string field;
        std::vector<std::string> f;
        while (in >> field) f.push_back(field);
        // After the name: state is field 3 of stat(5), utime 14, stime 15.
        if (f.size() > 12) {
            s.state = f[0][0];
            s.cpu_ticks = std::stoll(f[11]) + std::stoll(f[12]);
        }
    }
    std::istringstream status(read_file(dir + "status"));
    for (std::string l; std::getline(status, l);)
        if (l.rfind("VmRSS:", 0) == 0) s.rss_kb = std::stol(l.substr(6));
    const std::string sc = read_file(dir + "syscall");
    s.in_ppoll = sc.rfind(std::to_string(SYS_ppoll) + " ", 0) == 0;
    return s;
}

// Stops the monitor and waits until the kernel shows it stopped.
::testing::AssertionResult pause_monitor(const Monitor &m) {
    if (kill(m.pid(), SIGSTOP) != 0) return ::testing::AssertionFailure() << "SIGSTOP: " << strerror(errno);
    const auto deadline = Clock::now() + 5s;
    while (proc_state(m.pid()).state != 'T') {
        if (Clock::now() >= deadline) return ::testing::AssertionFailure() << "the monitor did not stop";
        std::this_thread::sleep_for(1ms);
    }
    return ::testing::AssertionSuccess();
}

// Waits until the monitor is idle: blocked in its wait, using no CPU over a
// short look, with its output collected. Gives up early when its memory runs
// away.
::testing::AssertionResult wait_idle(Monitor &m, std::chrono::milliseconds limit = 10s) {
    const auto deadline = Clock::now() + limit;
    ProcState last = proc_state(m.pid());
    while (Clock::now() < deadline) {
        m.settle(30ms, 60ms);
        const ProcState now = proc_state(m.pid());
        if (now.rss_kb > runaway_rss_kb)
            return ::testing::AssertionFailure() << "resident size ran away: " << now.rss_kb << " kB";
        if (now.in_ppoll && last.in_ppoll && now.cpu_ticks == last.cpu_ticks)
            return ::testing::AssertionSuccess();
        last = now;
    }
    const ProcState s = proc_state(m.pid());
    return ::testing::AssertionFailure() << "not idle after " << limit.count() << " ms: state " << s.state
                                         << ", rss " << s.rss_kb << " kB, in ppoll " << s.in_ppoll;
}

// Directories at and beneath dir, links not followed.
size_t count_dirs(const std::string &dir) {
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return 0;
    size_t n = 1;
    while (const dirent *de = readdir(d)) {
        const std::string name = de->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        const std::string p = dir + "/" + name;
        if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) n += count_dirs(p);
    }
    closedir(d);
    return n;
}

// The inode numbers the monitor's inotify instance watches, from its fdinfo.
std::vector<unsigned long> watched_inodes(pid_t pid) {
    std::vector<unsigned long> out;
    const std::string fddir = "/proc/" + std::to_string(pid) + "/fdinfo/";
    for (int fd = 0; fd < 64; ++fd) {
        std::istringstream info(read_file(fddir + std::to_string(fd)));
        for (std::string l; std::getline(info, l);) {
            const size_t at = l.find(" ino:");
            if (l.rfind("inotify wd:", 0) == 0 && at != std::string::npos)
                out.push_back(std::stoul(l.substr(at + 5), nullptr, 16));
        }
    }
    return out;
}

// Directories at and beneath dir that the monitor watches.
std::vector<std::string> watched_beneath(pid_t pid, const std::string &dir) {
    const std::vector<unsigned long> inodes = watched_inodes(pid);
    std::vector<std::string> out;
    std::vector<std::string> todo{dir};
    while (!todo.empty()) {
        const std::string d = todo.back();
        todo.pop_back();
        struct stat st {};
        if (lstat(d.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (std::find(inodes.begin(), inodes.end(), st.st_ino) != inodes.end()) out.push_back(d);
        DIR *dp = opendir(d.c_str());
        if (dp == nullptr) continue;
        while (const dirent *de = readdir(dp))
            if (de->d_name[0] != '.') todo.push_back(d + "/" + de->d_name);
        closedir(dp);
    }
    return out;
}

// ---------------------------------------------------------------------------
// Directory moves while the monitor is behind.

// One step of a phase: "mkdir A" or "mv A B", with paths under the tree, or
// under the directory outside it when they begin with OUT/.
void append_byte(const std::string &path) {
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return;
    (void)!write(fd, "x", 1);
    close(fd);
}

struct Steps {
    std::string tree, out;

    std::string where(const std::string &p) const {
        return p.rfind("OUT/", 0) == 0 ? out + p.substr(3) : tree + "/" + p;
    }
    // Runs each step; one that fails is skipped (a later one may depend on
    // it, and fail in turn).
    void run(const std::string &phase) const {
        std::istringstream in(phase);
        for (std::string step; std::getline(in, step, ';');) {
            std::istringstream words(step);
            std::string op, a, b;
            words >> op >> a >> b;
            if (op.empty()) continue;
            if (op == "mkdir")
                (void)mkdir(where(a).c_str(), 0755);
            else if (op == "mv")
                (void)rename(where(a).c_str(), where(b).c_str());
            else if (op == "append")
                append_byte(where(a));
            else
                ADD_FAILURE() << "unknown step " << step;
        }
    }
    // Runs the phase while m is stopped, and waits until m has caught up.
    // It is stopped once idle: its start-up walk must not see the phase.
    ::testing::AssertionResult run_behind(Monitor &m, const std::string &phase) const {
        if (!m.wait_idle()) return ::testing::AssertionFailure() << "the monitor never went idle";
        ::testing::AssertionResult paused = pause_monitor(m);
        if (!paused) return paused;
        run(phase);
        if (kill(m.pid(), SIGCONT) != 0)
            return ::testing::AssertionFailure() << "SIGCONT: " << strerror(errno);
        return wait_idle(m);
    }
};

// Moves in the tree, out of it and back, and into directories just made, each
// phase done while the monitor is stopped. Moves of this kind, read late,
// once had the registry put a directory beneath itself, after which building
// any path beneath it never ended.
TEST(TreeMoves, MovesReadLateLeaveAMonitorAtRest) {
    TempDir tmp;
    const Steps steps{tmp / "t", tmp / "out"};
    ASSERT_EQ(mkdir(steps.tree.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(steps.out.c_str(), 0755), 0);
    const char *phases[] = {
        "mkdir d10; mv d10 m12; mv m12 m16; mv m16 OUT/out17; mkdir d21; mkdir d24; mv d24 d21/m29;"
        "mv OUT/out17 d21/m29/back31; mkdir d21/d32; mkdir d21/m29/back31/d33; mkdir d21/m29/back31/d36;"
        "mv d21/m29 d21/d32/m37; mv d21 m39; mv m39/d32/m37/back31 OUT/out42;"
        "mv OUT/out42 m39/d32/m37/back43; mkdir m39/d32/m37/back43/d33/d45; mkdir d48",
        "mv m39 m61; mv m61 OUT/out62; mkdir d63; mv d48 m64; mv OUT/out62 back66; mkdir d63/d70;"
        "mv back66/d32/m37/back43/d33/d45 m71; mv back66/d32/m37 back66/m73; mv back66/m73/back43 m64/m75;"
        "mv d63/d70 m86; mv m64 m71/m93; mkdir d105; mv m71/m93/m75/d36 d105/m108",
        "mkdir d105/m108/d132; mv d105/m108 m71/m93/m75/m143; mkdir m71/m93/m75/d153;"
        "mv m71/m93/m75 m71/m93/m161",
        "mv m71/m93/m161 OUT/out178; mkdir m86/d184; mkdir d188; mv m71 m202; mv m202/m93 d188/m204;"
        "mv OUT/out178 m86/d184/back205; mv d188 m86/d184/back205/d153/m208;"
        "mv m86/d184/back205/m143 m86/d184/back205/d153/m208/m204/m209",
        "mv m86/d184/back205/d153/m208/m204/m209/d132 m86/m229; mv m86/d184 m86/m229/m232",
    };

    Monitor m({"-n", steps.tree});
    ASSERT_TRUE(ready(m, 1));
    for (const char *phase : phases) ASSERT_TRUE(steps.run_behind(m, phase)) << phase;

    // At rest: no CPU used over a second, little memory, and it still
    // answers SIGINT.
    const ProcState before = proc_state(m.pid());
    m.settle(1s, 1s);
    const ProcState after = proc_state(m.pid());
    EXPECT_LE(after.cpu_ticks - before.cpu_ticks, 10) << "the monitor is busy at rest";
    EXPECT_LT(after.rss_kb, runaway_rss_kb);
    EXPECT_TRUE(after.in_ppoll);
    // Each real directory of the tree has its watch, and nothing else has.
    EXPECT_EQ(m.watches(), count_dirs(steps.tree)) << m.err();
    const Outcome o = m.stop(SIGINT, 5s);
    EXPECT_EQ(o.status, 0) << o.err;
}

// What such directories held back, in the other forms and through the path
// filters: the mark is no part of the path. -J and --envelope give the real
// path with "place_known": false, and --exclude and --include match the
// real path, so that an exclude of the file's ending catches it. Marked
// once its directory is never found, and once it is found after a move no
// notification told.
TEST(TreeMoves, APlaceUnknownIsAMemberOfItsOwnAndTheFiltersSeeTheRealPath) {
    struct Scenario {
        const char *phase;
        const char *marked;  // the path the writes are reported at
    };
    const Scenario scenarios[] = {
        {"mkdir P; mv W P/W; append P/W/x.log; mv P OUT/P", "W/x.log"},
        {"mkdir N; mv W N/W; append N/W/x.log; mv N/W N/V", "N/V/x.log"},
    };
    struct Case {
        std::vector<std::string> options;
        bool reported;  // the writes are reported
    };
    const Case cases[] = {
        {{"-n"}, true},
        {{"-J"}, true},
        {{"--envelope"}, true},
        {{"-n", "--exclude", "\\.log$"}, false},
        {{"-n", "--include", "\\.log$"}, true},
    };
    for (const Scenario &sc : scenarios) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(sc.phase) + ", " + c.options.back());
            TempDir tmp, out;
            ASSERT_EQ(mkdir((tmp / "W").c_str(), 0755), 0);
            write_file(tmp / "W/x.log", "f");
            const Steps steps{tmp.path(), out.path()};
            std::vector<std::string> args = c.options;
            args.push_back(tmp.path());
            Monitor m(args);
            ASSERT_TRUE(ready(m, 2));
            ASSERT_TRUE(steps.run_behind(m, sc.phase));
            const Outcome o = m.stop(SIGINT);
            EXPECT_EQ(o.status, 0);
            const std::string f = tmp / sc.marked;
            const bool text = c.options[0] == "-n", envelope = c.options[0] == "--envelope";
            // A record is summed up by its type, its path and whether it is marked.
            const auto shown = [&](const std::string &l) {
                if (!envelope) return l + "\n";
                const Record r = records(l)[0];
                return r.type + " " + r.text("filename") + (r.has("place_known") ? " marked\n" : "\n");
            };
            std::string got, want;
            for (const std::string &l : lines(o.out))
                if (l.find("x.log") != std::string::npos) got += shown(l);
            for (const char *t : {"FSE_OPEN", "FSE_CONTENT_MODIFIED", "FSE_CLOSE_WRITABLE"}) {
                if (!c.reported) break;
                if (text)
                    want += line(t, f + " (unknown)");
                else if (envelope)
                    want += std::string(t) + " " + f + " marked\n";
                else
                    want += json_object(f, t, "\"place_known\":false,") + "\n";
            }
            EXPECT_EQ(got, want) << o.out << o.err;
            if (!envelope) continue;
            const std::string missing = schema_validator_missing();
            if (!missing.empty()) GTEST_SKIP() << "records not checked against the schema: " << missing;
            write_file(out / "records.json", o.out);
            EXPECT_TRUE(valid_records({out / "records.json"}));
        }
    }
}

// Moves of directories read late, each phase done while the monitor is
// stopped: what it reports once it has caught up, how many watches it holds
// then, and that it sees a file made afterwards where its directory went.
//
// What is told, an item each: "D X" X created (a directory), "R A B" A
// renamed to B, "R A ?" A moved out of the tree, "R ? B" B moved in from a
// place unknown,
// "+ X" one more write to X; a path ending in '!' carries the mark of an
// unknown place.
TEST(TreeMoves, MovesReadLateTable) {
    struct Case {
        const char *dirs;   // made before the monitor starts, each with a file f when marked '+'
        const char *phase;  // while it is behind
        std::vector<std::string> told;
        size_t watches;     // at rest; 0: not counted
        const char *later;  // a file made at rest, or ""
    };
    const Case cases[] = {
        // A directory that moved into a new directory not reached yet is
        // told as moved out at once; what happens in it is held back until
        // a walk finds it in the tree, then it is told as moved in, and what
        // it held back is reported under the paths of that time.
        {"W+",
         "mkdir P; mv W P/W; append P/W/f; mv P Q",
         {"D P", "R W ?", "R P Q", "R ? Q/W", "+ P/W/f"},
         3,
         "Q/W/g"},
        // The same, when the one it went into leaves the tree in turn: once
        // the monitor has caught up, what it held back is reported at its
        // last known path, marked.
        {"W+", "mkdir P; mv W P/W; append P/W/f; mv P OUT/P", {"D P", "R W ?", "R P ?", "+ W/f!"}, 1, ""},
        // Walks of new directories that found two nested directories moved
        // ahead of the stream: what was written beneath them before both
        // moves is reported where it was written, then the moves.
        {"P P/Q+",
         "mkdir N; mkdir M; append P/Q/f; mv P N/P; mv N/P/Q M/Q",
         {"D N", "D M", "+ P/Q/f", "R P N/P", "R N/P/Q M/Q"},
         5,
         ""},
        // A walk found one that got there by two moves, neither read yet:
        // the first is reported as it was, what was written between them
        // under the path of then, and the second takes it where the walk
        // found it, still watched.
        {"W+", "mkdir N; mv W V; append V/f; mv V N/V", {"D N", "R W V", "+ V/f", "R V N/V"}, 3, "N/V/g"},
        // Moves that no notification but the directory's own tells, within a
        // directory not watched yet: what it queued before such a move is
        // marked. A walk of N finds W renamed in it, ahead of its moved-from;
        // or W seemed to leave, and a walk of B finds it after two more
        // moves, or after one, with what W queued before that move still to
        // be read; or a walk finds W in a directory new to it that moved
        // unseen after W came, whether W seemed to leave or not.
        {"W+", "mkdir N; mv W N/W; append N/W/f; mv N/W N/V", {"D N", "R W N/V", "+ N/V/f!"}, 0, "N/V/g"},
        {"W+",
         "mkdir A; mv W A/W; append A/W/f; mv A/W X; mkdir B; mv X B/X",
         {"D A", "R W ?", "R ? X", "D B", "R ? B/X", "+ B/X/f!", "R X ?"},
         0,
         "B/X/g"},
        {"W+",
         "mkdir A; mv W A/W; mv A B; append B/W/f; mv B/W B/V",
         {"D A", "R W ?", "R A B", "R ? B/V", "+ B/V/f!"},
         0,
         "B/V/g"},
        {"W+",
         "mkdir A; mkdir A/N; mv W A/N/W; append A/N/W/f; mv A/N A/M",
         {"D A", "D A/M", "R W A/M/W", "+ A/M/W/f!"},
         0,
         "A/M/W/g"},
        {"W+",
         "mkdir A; mkdir A/N; mv W A/N/W; append A/N/W/f; mv A/N A/M; mv A B",
         {"D A", "R W ?", "R A B", "D B/M", "R ? B/M/W", "+ B/M/W/f!"},
         0,
         "B/M/W/g"},
        // One that seemed to leave is found again by a walk owed beneath one
        // that came back: what it held back comes in the stream's order,
        // before what came after, and each return is told once. The watches:
        // the root, Q, Q/A, Q/A/W and after.
        {"W+ P",
         "mkdir P/A; mv W P/A/W; mv P OUT/P; mv OUT/P Q; append Q/A/W/f; mkdir after",
         {"D P/A", "R W ?", "R P ?", "R ? Q", "R ? Q/A/W", "+ Q/A/W/f", "D after"},
         5,
         ""},
        // A directory made in one that seemed to leave is watched once that
        // one is found again, though where it was made cannot be told; one
        // that moved out of it meanwhile is told as such, from that place
        // unknown. The watches: the root, A, B, B/X and B/X/D.
        {"W",
         "mkdir A; mv W A/W; mkdir A/W/D; mkdir A/W/E; mv A/W/E OUT/E; mv A/W X; mkdir B; mv X B/X",
         {"D A", "R W ?", "R ? X", "D B", "R ? B/X", "D B/X/D!", "D B/X/E!", "R B/X/E! ?", "R X ?"},
         5,
         "B/X/D/g"},
        // A directory made and renamed before the monitor read of it could
        // not be watched where it was made; it is watched where it went, and
        // what it holds is new too. No watch saw f arrive: inner was not
        // watched yet.
        {"",
         "mkdir d; mkdir d/inner; mv d e; mkdir f; mv f e/inner/g",
         {"D d", "R d e", "D e/inner", "D e/inner/g", "D f", "R f ?"},
         4,
         "e/inner/g/h"},
    };
    for (const Case &c : cases) {
        TempDir tmp, out;
        std::istringstream dirs(c.dirs);
        size_t made = 1;
        for (std::string d; dirs >> d; ++made) {
            const bool file = d.ends_with('+');
            if (file) d.pop_back();
            ASSERT_EQ(mkdir((tmp / d).c_str(), 0755), 0);
            if (file) write_file(tmp / (d + "/f"), "f");
        }
        const Steps steps{tmp.path(), out.path()};
        Monitor m({"-n", tmp.path()});
        ASSERT_TRUE(ready(m, made));
        ASSERT_TRUE(steps.run_behind(m, c.phase)) << c.phase;
        if (c.watches != 0) {
            // At rest: a lone moved-from may still wait a moment for its
            // moved-to before its directory's watch goes.
            for (int i = 0; i < 500 && m.watches() != c.watches; ++i) std::this_thread::sleep_for(10ms);
            EXPECT_EQ(m.watches(), c.watches) << c.phase << "\n" << m.err();
        }
        std::string want;
        for (const std::string &item : c.told) {
            std::istringstream words(item);
            std::string op, a, b;
            words >> op >> a >> b;
            if (a.ends_with('!')) a.replace(a.size() - 1, 1, " (unknown)");
            if (op == "D") want += line("FSE_CREATE_DIR", tmp / a);
            if (op == "R") want += rename_line(a == "?" ? a : tmp / a, b == "?" ? b : tmp / b);
            if (op == "+") want += appended_lines(tmp / a);
        }
        if (c.later[0] != '\0') {
            write_file(tmp / c.later, "g");
            ASSERT_TRUE(m.wait_out(line("FSE_CLOSE_WRITABLE", tmp / c.later))) << c.phase << "\n" << m.out();
            want += new_file_lines(tmp / c.later);
        }
        const Outcome o = m.stop(SIGINT);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.out, want) << c.phase << "\n" << o.err;
    }
}

// A rename over an existing directory: the kernel notifies the replaced
// entry (IN_ATTRIB on its own watch) between the rename's halves and the
// moved directory's IN_MOVE_SELF. That IN_MOVE_SELF belongs to a move the
// stream told, and what the directory queued before it is not marked.
TEST(TreeMoves, AttribOfTheReplacedEntryBeforeMoveSelfIsNoUnseenMove) {
    TempDir tmp;
    for (const char *d : {"W", "B"}) ASSERT_EQ(mkdir((tmp / d).c_str(), 0755), 0);
    write_file(tmp / "W/f", "f");
    const Steps steps{tmp.path(), tmp / "out"};
    Monitor m({"-n", tmp.path()});
    ASSERT_TRUE(ready(m, 3));
    ASSERT_TRUE(steps.run_behind(m, "mkdir N; mv B N/B; append W/f; mv W N/B"));
    write_file(tmp / "N/B/g", "g");
    ASSERT_TRUE(m.wait_out(line("FSE_CLOSE_WRITABLE", tmp / "N/B/g"))) << m.out();
    EXPECT_EQ(m.watches(), 3u) << m.err();  // the root, N and N/B
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.status, 0);
    // B, replaced where it went, is told as gone from the tree.
    EXPECT_EQ(o.out, line("FSE_CREATE_DIR", tmp / "N") + rename_line(tmp / "B", "?") +
                         appended_lines(tmp / "W/f") + rename_line(tmp / "W", tmp / "N/B") +
                         new_file_lines(tmp / "N/B/g"))
        << o.err;
}

// ---------------------------------------------------------------------------
// Symbolic links: reported as the entries they are, never entered.

// A tree, a directory outside it with a subdirectory and files, and a
// directory for backups outside both.
struct LinkFixture {
    TempDir tmp;
    std::string tree = tmp / "t";
    std::string outside = tmp / "outside";
    std::string bak = tmp / "bak";

    LinkFixture() {
        for (const std::string &d : {tree, outside, outside + "/sub", bak})
            must(mkdir(d.c_str(), 0755) == 0, "mkdir " + d);
        write_file(outside + "/f", "outside");
        write_file(outside + "/sub/g", "outside");
    }

    // While m is stopped, the new directory name in the tree is made,
    // removed, and replaced by a link to target: the monitor reads of a
    // directory created where a link now is.
    void swap_for_link(const Monitor &m, const std::string &name, const std::string &target) const {
        const std::string p = tree + "/" + name;
        ASSERT_TRUE(pause_monitor(m));
        ASSERT_EQ(mkdir(p.c_str(), 0755), 0);
        ASSERT_EQ(rmdir(p.c_str()), 0);
        ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0);
        ASSERT_EQ(kill(m.pid(), SIGCONT), 0);
    }

    // The lines of a directory that came and went, and of the link that took
    // its place.
    std::string swap_lines(const std::string &name) const {
        const std::string p = tree + "/" + name;
        return line("FSE_CREATE_DIR", p) + line("FSE_DELETE", p) + line("FSE_CREATE_FILE", p);
    }
};

std::vector<std::string> entries(const std::string &dir) {
    std::vector<std::string> out;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return out;
    while (const dirent *de = readdir(d))
        if (de->d_name[0] != '.') out.emplace_back(de->d_name);
    closedir(d);
    return out;
}

// A new directory swapped for a link out of the tree before the monitor came
// to it: the link's target is neither watched nor listed, and what happens
// in it is neither reported nor copied.
TEST(TreeLinks, DirectorySwappedForALinkOutOfTheTreeIsNotFollowed) {
    const LinkFixture fx;
    Monitor m({"-n", "-b", fx.bak, fx.tree});
    ASSERT_TRUE(ready(m, 1));
    fx.swap_for_link(m, "x", fx.outside);
    ASSERT_TRUE(wait_idle(m));

    write_file(fx.outside + "/f", "changed");
    write_file(fx.outside + "/sub/g", "changed");
    write_file(fx.outside + "/new", "new");
    write_file(fx.tree + "/end", "end");
    ASSERT_TRUE(m.wait_out(line("FSE_CLOSE_WRITABLE", fx.tree + "/end")));
    ASSERT_TRUE(wait_idle(m));

    EXPECT_EQ(m.watches(), 1u);
    EXPECT_EQ(watched_beneath(m.pid(), fx.outside), std::vector<std::string>{});
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, fx.swap_lines("x") + new_file_lines(fx.tree + "/end"));
    // Only the file of the tree was copied.
    std::string end_copy = fx.tree + "/end";
    std::replace(end_copy.begin(), end_copy.end(), '/', '_');
    EXPECT_EQ(entries(fx.bak), std::vector<std::string>{end_copy});
}

// A link to a directory inside the tree, made at start or swapped in late, is
// one entry: it is not entered, and what happens in its target is reported
// under the target's own path only.
TEST(TreeLinks, LinkToADirectoryInTheTreeIsNotEntered) {
    const LinkFixture fx;
    const std::string real = fx.tree + "/real";
    ASSERT_EQ(mkdir(real.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((real + "/inner").c_str(), 0755), 0);
    write_file(real + "/f", "in the tree");
    ASSERT_EQ(symlink(real.c_str(), (fx.tree + "/early").c_str()), 0);

    Monitor m({"-n", fx.tree});
    ASSERT_TRUE(ready(m, 3));
    fx.swap_for_link(m, "late", "real");  // relative to the tree
    ASSERT_TRUE(wait_idle(m));
    EXPECT_EQ(m.watches(), 3u);

    write_file(real + "/g", "g");
    write_file(fx.tree + "/late/inner/h", "h");  // through the link
    ASSERT_TRUE(m.wait_out(line("FSE_CLOSE_WRITABLE", real + "/inner/h")));
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, fx.swap_lines("late") + new_file_lines(real + "/g") + new_file_lines(real + "/inner/h"));
}

// A directory on the path of a new one swapped for a link before the monitor
// came to the new one: the path built from what the monitor knew leads out
// of the tree, and is not followed.
TEST(TreeLinks, DirectoryOnTheWaySwappedForALinkIsNotFollowed) {
    const LinkFixture fx;
    const std::string a = fx.tree + "/a";
    ASSERT_EQ(mkdir(a.c_str(), 0755), 0);
    Monitor m({"-n", fx.tree});
    ASSERT_TRUE(ready(m, 2));
    ASSERT_TRUE(pause_monitor(m));
    ASSERT_EQ(mkdir((a + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(rename(a.c_str(), (a + "2").c_str()), 0);
    ASSERT_EQ(symlink(fx.outside.c_str(), a.c_str()), 0);  // a/sub now leads to outside/sub
    ASSERT_EQ(kill(m.pid(), SIGCONT), 0);
    ASSERT_TRUE(wait_idle(m));

    EXPECT_EQ(watched_beneath(m.pid(), fx.outside), std::vector<std::string>{});
    write_file(fx.outside + "/sub/g", "changed");
    write_file(fx.tree + "/end", "end");
    ASSERT_TRUE(m.wait_out(line("FSE_CLOSE_WRITABLE", fx.tree + "/end")));
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, line("FSE_CREATE_DIR", a + "/sub") + rename_line(a, a + "2") +
                         line("FSE_CREATE_FILE", a) + new_file_lines(fx.tree + "/end"));
}

}  // namespace
