// End-to-end tests of the monitor: the real binary on temporary trees with a
// real inotify instance, compared line by line with what it must report.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "envelope_records.h"
#include "json_check.h"
#include "monitor_helpers.h"
#include "report_lines.h"
#include "run.h"
#include "schema_check.h"

using namespace e2e;

namespace {

using tst::ChildProcess;
using tst::valid_json;

using Clock = std::chrono::steady_clock;

// What appending to an existing file reports.
std::string append_lines(const std::string &path) {
    return line("FSE_OPEN", path) + line("FSE_CONTENT_MODIFIED", path) + line("FSE_CLOSE_WRITABLE", path);
}

void append_file(const std::string &path, const std::string &content) {
    std::ofstream f(path, std::ios::binary | std::ios::app);
    f << content;
}

// The watch descriptor the monitor holds for dir, from its fdinfo.
int wd_of(pid_t pid, const std::string &dir) {
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0) return -1;
    char ino[32];
    snprintf(ino, sizeof ino, " ino:%lx ", static_cast<unsigned long>(st.st_ino));
    const std::string fddir = "/proc/" + std::to_string(pid) + "/fdinfo/";
    for (int fd = 0; fd < 64; ++fd) {
        std::ifstream info(fddir + std::to_string(fd));
        std::string l;
        while (std::getline(info, l)) {
            if (l.rfind("inotify wd:", 0) == 0 && l.find(ino) != std::string::npos)
                return std::stoi(l.substr(strlen("inotify wd:")));
        }
    }
    return -1;
}

// Waits until the monitor holds no more than n watches.
bool wait_watches_down_to(Monitor &m, size_t n, std::chrono::milliseconds limit = 10s) {
    const auto deadline = Clock::now() + limit;
    while (m.watches() > n) {
        if (Clock::now() >= deadline) return false;
        m.settle(10ms, 20ms);
    }
    return true;
}

// A directory owned by uid:gid.
void make_owned_dir(const std::string &path, uid_t uid, gid_t gid) {
    must(mkdir(path.c_str(), 0755) == 0, "mkdir " + path);
    must(chown(path.c_str(), uid, gid) == 0, "chown " + path);
}

// Makes levels nested directories named name under top, by descriptors, so
// that paths longer than the kernel's path limit can be built; returns a
// descriptor of the deepest one.
int make_nested(const std::string &top, const std::string &name, int levels) {
    int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    must(fd >= 0, "open " + top);
    for (int i = 0; i < levels; ++i) {
        must(mkdirat(fd, name.c_str(), 0755) == 0, "mkdirat");
        const int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        must(next >= 0, "openat");
        close(fd);
        fd = next;
    }
    return fd;
}

// Lists a directory the plain way: opendir, readdir to the end, closedir.
void list(const std::string &path) {
    DIR *d = opendir(path.c_str());
    must(d != nullptr, "opendir " + path);
    while (readdir(d) != nullptr) {
    }
    closedir(d);
}

}  // namespace

// ---------------------------------------------------------------------------
// Files: one line per notification, each with its own type.

TEST(MonitorFiles, LifecycleOfAFileIsReportedLineByLine) {
    TempDir dir;
    const std::string f = dir / "f";
    Monitor m({"-n", dir.path()});
    ASSERT_TRUE(ready(m, 1));

    write_file(f, "hello");  // create, open, write, close after writing
    {
        const int fd = open(f.c_str(), O_RDONLY | O_CLOEXEC);  // open, read, close after reading
        ASSERT_GE(fd, 0);
        char buf[16];
        ASSERT_EQ(read(fd, buf, sizeof buf), 5);
        close(fd);
    }
    ASSERT_EQ(chmod(f.c_str(), 0600), 0);
    ASSERT_EQ(unlink(f.c_str()), 0);

    ASSERT_TRUE(m.wait_out(line("FSE_DELETE", f)));
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, new_file_lines(f) + line("FSE_OPEN", f) + line("FSE_STAT_CHANGED", f) +
                         line("FSE_CLOSE", f) + line("FSE_STAT_CHANGED", f) + line("FSE_DELETE", f));
    EXPECT_EQ(o.err, "");
}

// ---------------------------------------------------------------------------
// Directories: listing, opening, deleting.

// The kernel reports an open, reads and a close of a listed directory, on its
// own watch (without a name) and on its parent's. Only the closes are
// reported. Without a path argument nothing filters the "fd(N)" paths.
TEST(MonitorDirectories, ListingOrOpeningADirectoryReportsOnlyItsClose) {
    TempDir dir;
    make_dirs(dir / "sub");
    Monitor m({"-n"}, dir.path());
    ASSERT_TRUE(ready(m, 2));
    const int sub_wd = wd_of(m.pid(), dir / "sub");
    const int top_wd = wd_of(m.pid(), dir.path());
    ASSERT_GT(sub_wd, 0);
    ASSERT_GT(top_wd, 0);

    list(dir / "sub");
    const int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    close(fd);
    write_file(dir / "end", "");

    ASSERT_TRUE(m.wait_out(line("FSE_CLOSE_WRITABLE", "end")));
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.out, line("FSE_CLOSE", "sub") + line("FSE_CLOSE", "fd(" + std::to_string(sub_wd) + ")") +
                         line("FSE_CLOSE", "fd(" + std::to_string(top_wd) + ")") +
                         line("FSE_CREATE_FILE", "end") + line("FSE_OPEN", "end") +
                         line("FSE_CLOSE_WRITABLE", "end"));
    EXPECT_EQ(o.err, "");
}

// With a root, the same listing leaves only the close seen from the parent.
TEST(MonitorDirectories, ListingUnderARootReportsTheCloseFromTheParent) {
    TempDir dir;
    make_dirs(dir / "sub");
    Monitor m({"-n", dir.path()});
    ASSERT_TRUE(ready(m, 2));

    list(dir / "sub");
    list(dir.path());
    write_file(dir / "end", "");

    ASSERT_TRUE(m.wait_out(line("FSE_CLOSE_WRITABLE", dir / "end")));
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.out, line("FSE_CLOSE", dir / "sub") + line("FSE_CREATE_FILE", dir / "end") +
                         line("FSE_OPEN", dir / "end") + line("FSE_CLOSE_WRITABLE", dir / "end"));
}

TEST(MonitorDirectories, DeletedSubdirectoryIsReportedFromItsParent) {
    TempDir dir;
    make_dirs(dir / "sub");
    {
        Monitor m({"-n", dir.path()});
        ASSERT_TRUE(ready(m, 2));
        ASSERT_EQ(rmdir((dir / "sub").c_str()), 0);
        ASSERT_TRUE(m.wait_out(line("FSE_DELETE", dir / "sub")));
        ASSERT_TRUE(m.wait_err("Warning: ignored event\n"));
        const Outcome o = m.stop(SIGINT);
        // The directory's own watch speaks as "fd(N)": not under the root.
        EXPECT_EQ(o.out, line("FSE_DELETE", dir / "sub"));
        EXPECT_EQ(o.err, "Warning: ignored event\n");
    }
    make_dirs(dir / "sub");
    {
        Monitor m({"-n"}, dir.path());
        ASSERT_TRUE(ready(m, 2));
        const std::string own = "fd(" + std::to_string(wd_of(m.pid(), dir / "sub")) + ")";
        ASSERT_EQ(rmdir((dir / "sub").c_str()), 0);
        ASSERT_TRUE(m.wait_out(line("FSE_DELETE", "sub")));
        const Outcome o = m.stop(SIGINT);
        EXPECT_EQ(o.out, line("FSE_DELETE", own) + line("FSE_UNKNOWN", own) + line("FSE_DELETE", "sub"));
        EXPECT_EQ(o.err, "Warning: ignored event\n");
    }
}

// ---------------------------------------------------------------------------
// Renames: paired by cookie; halves without a partner are reported alone.

TEST(MonitorRename, InsideTheTreeIsOneLine) {
    TempDir dir;
    make_dirs(dir / "sub");
    write_file(dir / "f", "x");
    Monitor m({"-n", dir.path()});
    ASSERT_TRUE(ready(m, 2));

    ASSERT_EQ(rename((dir / "f").c_str(), (dir / "g").c_str()), 0);
    ASSERT_EQ(rename((dir / "g").c_str(), (dir / "sub/h").c_str()), 0);

    ASSERT_TRUE(m.wait_out(rename_line(dir / "g", dir / "sub/h")));
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.out, rename_line(dir / "f", dir / "g") + rename_line(dir / "g", dir / "sub/h"));
}

TEST(MonitorRename, MovedOutIsReportedAloneAndTheNextEventKeepsItsOwnLine) {
    TempDir dir, outside;
    write_file(dir / "a", "x");
    write_file(dir / "b", "x");
    write_file(dir / "h", "x");
    Monitor m({"-n", dir.path()});
    ASSERT_TRUE(ready(m, 1));

    // Nothing follows: delivered after a short wait.
    ASSERT_EQ(rename((dir / "a").c_str(), (outside / "a").c_str()), 0);
    ASSERT_TRUE(m.wait_out(rename_line(dir / "a", "?")));
    // Something follows at once: both are reported, each as itself.
    ASSERT_EQ(rename((dir / "b").c_str(), (outside / "b").c_str()), 0);
    ASSERT_EQ(chmod((dir / "h").c_str(), 0600), 0);

    ASSERT_TRUE(m.wait_out(line("FSE_STAT_CHANGED", dir / "h")));
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.out, rename_line(dir / "a", "?") + rename_line(dir / "b", "?") +
                         line("FSE_STAT_CHANGED", dir / "h"));
}

TEST(MonitorRename, MovedInIsReportedWithItsNewPathAndAbsorbsNothing) {
    TempDir dir, outside;
    write_file(outside / "g", "x");
    write_file(outside / "k", "x");
    write_file(dir / "h", "x");
    Monitor m({"-n", dir.path()});
    ASSERT_TRUE(ready(m, 1));

    ASSERT_EQ(rename((outside / "g").c_str(), (dir / "g").c_str()), 0);
    ASSERT_EQ(chmod((dir / "h").c_str(), 0600), 0);
    ASSERT_TRUE(m.wait_out(line("FSE_STAT_CHANGED", dir / "h")));
    // One file out and another in at once: two halves of different moves.
    ASSERT_EQ(rename((dir / "h").c_str(), (outside / "h").c_str()), 0);
    ASSERT_EQ(rename((outside / "k").c_str(), (dir / "k").c_str()), 0);

    ASSERT_TRUE(m.wait_out(rename_line("?", dir / "k")));
    const Outcome o = m.stop(SIGINT);
    // In: "? -> new"; out: "old -> ?".
    EXPECT_EQ(o.out, rename_line("?", dir / "g") + line("FSE_STAT_CHANGED", dir / "h") +
                         rename_line(dir / "h", "?") + rename_line("?", dir / "k"));
}

// The same moves in -J and under --envelope: "filename" is the path in the
// tree and "moved" says which way it went; neither carries a path outside,
// which inotify never knows, and the records are valid under the schema.
TEST(MonitorRename, MovesAcrossTheEdgeSayTheirDirectionInJsonAndTheEnvelope) {
    for (const bool envelope : {false, true}) {
        SCOPED_TRACE(envelope ? "--envelope" : "-J");
        TempDir dir, outside;
        write_file(outside / "g", "x");
        write_file(dir / "h", "x");
        Monitor m({envelope ? "--envelope" : "-J", dir.path()});
        ASSERT_TRUE(ready(m, 1));
        ASSERT_EQ(rename((outside / "g").c_str(), (dir / "g").c_str()), 0);
        ASSERT_EQ(rename((dir / "h").c_str(), (outside / "h").c_str()), 0);
        ASSERT_EQ(chmod((dir / "g").c_str(), 0600), 0);
        ASSERT_TRUE(m.wait_out("\"type\":\"FSE_STAT_CHANGED\"}\n"));
        const Outcome o = m.stop(SIGINT);
        if (!envelope) {
            EXPECT_EQ(o.out, json_stream({json_object(dir / "g", "FSE_RENAME", "\"moved\":\"in\","),
                                          json_object(dir / "h", "FSE_RENAME", "\"moved\":\"out\","),
                                          json_object(dir / "g", "FSE_STAT_CHANGED")}));
            continue;
        }
        std::vector<std::string> moves;
        for (const Record &r : records(o.out)) {
            if (r.type != "FSE_RENAME") continue;
            EXPECT_FALSE(r.has("newfile") || r.has("oldfile") || r.has("place_known")) << r.line;
            moves.push_back(r.text("moved") + " " + r.text("filename"));
        }
        EXPECT_EQ(moves, (std::vector<std::string>{"in " + dir / "g", "out " + dir / "h"})) << o.out;
        const std::string missing = schema_validator_missing();
        if (!missing.empty()) GTEST_SKIP() << "records not checked against the schema: " << missing;
        const std::string kept = outside / "records.json";
        write_file(kept, o.out);
        EXPECT_TRUE(valid_records({kept}));
    }
}

// ---------------------------------------------------------------------------
// Directories that appear, move or leave while the monitor runs.

// The user's command races the monitor: however it goes, every creation is
// reported exactly once, parents first, and the new tree ends up watched.
TEST(MonitorNewDirectories, MkdirPThenImmediateWriteMissesNoCreation) {
    TempDir dir;
    Monitor m({"-n", dir.path()});
    ASSERT_TRUE(started(m, 1));

    ASSERT_EQ(sh("cd '" + dir.path() + "' && mkdir -p a/b/c && echo x > a/b/c/f"), 0);
    const std::string f = dir / "a/b/c/f";
    ASSERT_TRUE(m.wait_out(line("FSE_CREATE_FILE", f)));
    ASSERT_TRUE(ready(m, 4));
    append_file(f, "y");
    // The first write's lines may look the same as the append's: a file made
    // after them marks the end.
    write_file(dir / "z", "z");
    ASSERT_TRUE(m.wait_out(new_file_lines(dir / "z")));
    Outcome o = m.stop(SIGINT);
    ASSERT_EQ(o.out.substr(o.out.size() - new_file_lines(dir / "z").size()), new_file_lines(dir / "z"));
    o.out.resize(o.out.size() - new_file_lines(dir / "z").size());

    const std::vector<std::string> creations = {
        line("FSE_CREATE_DIR", dir / "a"), line("FSE_CREATE_DIR", dir / "a/b"),
        line("FSE_CREATE_DIR", dir / "a/b/c"), line("FSE_CREATE_FILE", f)};
    size_t last = 0;
    for (const std::string &c : creations) {
        EXPECT_EQ(count(o.out, c), 1u) << c << "in:\n" << o.out;
        const size_t at = o.out.find(c);
        EXPECT_TRUE(at != std::string::npos && at >= last) << c << "out of order in:\n" << o.out;
        if (at != std::string::npos) last = at;
    }
    // The closes of a and a/b come from mkdir -p itself; f's first write is
    // seen unless it came before the watch on a/b/c.
    const std::vector<std::string> allowed = {creations[0],
                                              creations[1],
                                              creations[2],
                                              creations[3],
                                              line("FSE_CLOSE", dir / "a"),
                                              line("FSE_CLOSE", dir / "a/b"),
                                              line("FSE_OPEN", f),
                                              line("FSE_CONTENT_MODIFIED", f),
                                              line("FSE_CLOSE_WRITABLE", f)};
    for (const std::string &l : lines(o.out))
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), l + "\n"), allowed.end()) << l;
    EXPECT_EQ(o.out.substr(o.out.size() - append_lines(f).size()), append_lines(f));
    EXPECT_EQ(o.err, "");
}

// The whole subtree exists before the monitor handles the first creation:
// the walk of the new directory finds and reports the rest.
TEST(MonitorNewDirectories, SubtreeCreatedBeforeItsParentIsWatchedIsFoundWhole) {
    TempDir dir;
    Monitor m({"-n", dir.path()});
    ASSERT_TRUE(started(m, 1));

    ASSERT_EQ(kill(m.pid(), SIGSTOP), 0);
    ASSERT_EQ(mkdir((dir / "a").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "a/b").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "a/b/c").c_str(), 0755), 0);
    write_file(dir / "a/b/c/f", "x");
    ASSERT_EQ(kill(m.pid(), SIGCONT), 0);

    ASSERT_TRUE(m.wait_out(line("FSE_CREATE_FILE", dir / "a/b/c/f")));
    ASSERT_TRUE(ready(m, 4));
    append_file(dir / "a/b/c/f", "y");
    ASSERT_TRUE(m.wait_out(line("FSE_CLOSE_WRITABLE", dir / "a/b/c/f")));
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.out, line("FSE_CREATE_DIR", dir / "a") + line("FSE_CREATE_DIR", dir / "a/b") +
                         line("FSE_CREATE_DIR", dir / "a/b/c") + line("FSE_CREATE_FILE", dir / "a/b/c/f") +
                         append_lines(dir / "a/b/c/f"));
    EXPECT_EQ(o.err, "");
}

TEST(MonitorNewDirectories, RenamedDirectoryGivesItsNewPathToWhatHappensInside) {
    TempDir dir;
    make_dirs(dir / "d/sub");
    Monitor m({"-n", dir.path()});
    ASSERT_TRUE(ready(m, 3));

    ASSERT_EQ(rename((dir / "d").c_str(), (dir / "e").c_str()), 0);
    write_file(dir / "e/f", "x");
    write_file(dir / "e/sub/g", "x");

    ASSERT_TRUE(m.wait_out(line("FSE_CLOSE_WRITABLE", dir / "e/sub/g")));
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.out, rename_line(dir / "d", dir / "e") + new_file_lines(dir / "e/f") +
                         new_file_lines(dir / "e/sub/g"));
}

TEST(MonitorNewDirectories, DirectoryMovedInIsWatchedWithItsContents) {
    TempDir dir, outside;
    make_dirs(outside / "m/n");
    write_file(outside / "m/n/f", "x");
    Monitor m({"-n", dir.path()});
    ASSERT_TRUE(ready(m, 1));

    ASSERT_EQ(rename((outside / "m").c_str(), (dir / "m").c_str()), 0);
    ASSERT_TRUE(ready(m, 3));
    append_file(dir / "m/n/f", "y");

    ASSERT_TRUE(m.wait_out(line("FSE_CLOSE_WRITABLE", dir / "m/n/f")));
    const Outcome o = m.stop(SIGINT);
    // The monitor's own listing of the new directories is not reported.
    EXPECT_EQ(o.out, rename_line("?", dir / "m") + append_lines(dir / "m/n/f"));
}

TEST(MonitorNewDirectories, DirectoryMovedOutIsNoLongerWatched) {
    TempDir dir, outside;
    make_dirs(dir / "d/n");
    Monitor m({"-n", dir.path()});
    ASSERT_TRUE(ready(m, 3));

    ASSERT_EQ(rename((dir / "d").c_str(), (outside / "d").c_str()), 0);
    // At once, while the moved-from may still wait for a partner ...
    write_file(outside / "d/n/f", "x");
    // ... and once its watches are gone.
    ASSERT_TRUE(wait_watches_down_to(m, 1));
    EXPECT_EQ(m.watches(), 1u);
    append_file(outside / "d/n/f", "y");
    write_file(outside / "d/g", "x");
    write_file(dir / "end", "x");

    ASSERT_TRUE(m.wait_out(line("FSE_CLOSE_WRITABLE", dir / "end")));
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.out, rename_line(dir / "d", "?") + new_file_lines(dir / "end"));
}

// ---------------------------------------------------------------------------
// Large and deep trees.

TEST(MonitorTrees, DeepTreeIsWatchedWholeUnderALowDescriptorLimit) {
    TempDir dir;
    std::string bottom = dir.path();
    for (int i = 0; i < 300; ++i) bottom += "/d";
    make_dirs(bottom);
    const std::string bin = trawlet_bin();
    Monitor m(Program{"/bin/sh"}, {"-c", "ulimit -n 64; exec \"$0\" \"$@\"", bin, "-n", dir.path()});
    ASSERT_TRUE(ready(m, 301));
    // The limit is really in force for the monitor.
    EXPECT_NE(read_file("/proc/" + std::to_string(m.pid()) + "/limits").find("Max open files            64 "),
              std::string::npos);

    write_file(bottom + "/f", "x");
    ASSERT_TRUE(m.wait_out(line("FSE_CLOSE_WRITABLE", bottom + "/f")));
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.out, new_file_lines(bottom + "/f"));
    EXPECT_EQ(o.err, "");
}

// Paths are built without a length limit: a directory whose path is longer
// than the kernel accepts in one system call is still watched, and its
// events carry the whole path.
TEST(MonitorTrees, PathsLongerThanPathMaxAreWatchedAndReportedWhole) {
    TempDir dir;
    const std::string name(200, 'n');
    const int levels = 25;
    const int bottom_fd = make_nested(dir.path(), name, levels);
    std::string bottom = dir.path();
    for (int i = 0; i < levels; ++i) bottom += "/" + name;
    ASSERT_GT(bottom.size(), 4096u);

    Monitor m({"-n", dir.path()});
    const bool all_watched = m.wait_watches(levels + 1, 10s);
    EXPECT_TRUE(all_watched) << m.watches() << " of " << levels + 1 << " directories watched";
    if (all_watched) {
        const int f = openat(bottom_fd, "f", O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(f, 0);
        ASSERT_EQ(write(f, "x", 1), 1);
        close(f);
        EXPECT_TRUE(m.wait_out(line("FSE_CLOSE_WRITABLE", bottom + "/f")));
    }
    const Outcome o = m.stop(SIGINT);
    close(bottom_fd);  // after the end: closing a directory is reported
    if (all_watched) {
        EXPECT_EQ(o.out, new_file_lines(bottom + "/f"));
    }
}

// The monitor's own listings at start queue nothing: no report, no overflow,
// and the first thing reported afterwards is the user's first event.
TEST(MonitorTrees, StartOnThousandsOfDirectoriesIsQuiet) {
    TempDir dir;
    make_wide_tree(dir / "t", 50, 100);  // 5051 directories with the top
    Monitor m({"-n", dir.path()});
    ASSERT_TRUE(ready(m, 5052, 60s));
    ASSERT_TRUE(m.wait_idle(30s));
    EXPECT_EQ(m.out(), "");
    EXPECT_EQ(m.err(), "");

    write_file(dir / "t/7/7/f", "x");
    ASSERT_TRUE(m.wait_out(line("FSE_CLOSE_WRITABLE", dir / "t/7/7/f")));
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.out, new_file_lines(dir / "t/7/7/f"));
    EXPECT_EQ(o.err, "");
}

// ---------------------------------------------------------------------------
// File names that are not plain text.

TEST(MonitorNames, AwkwardNamesGiveOneEscapedLineOrOneJsonObjectPerEvent) {
    TempDir dir;
    const std::string odd =
        "a\nb\tc\x1b"
        "d\"e\\f\xc3\xa9";  // newline, tab, ESC, quote, backslash, é
    const std::string odd_text =
        "a\\nb\\tc\\x1b"
        "d\"e\\\\f\xc3\xa9";  // as the text report writes it
    const std::string odd_json =
        "a\\nb\\tc\\u001b"
        "d\\\"e\\\\f\xc3\xa9";  // as a JSON string holds it
    const std::string sub = "s\x1b[31m";
    const std::string sub_text = "s\\x1b[31m";
    const std::string sub_json = "s\\u001b[31m";
    const std::string renamed = "r\t\xe2\x82\xac\\";  // tab, euro sign, backslash
    const std::string renamed_text = "r\\t\xe2\x82\xac\\\\";
    const std::string renamed_json = "r\\t\xe2\x82\xac\\\\";

    auto act = [&](Monitor &m) {
        write_file(dir / odd, "x");
        ASSERT_EQ(mkdir((dir / sub).c_str(), 0755), 0);
        ASSERT_TRUE(ready(m, 2));
        ASSERT_EQ(rename((dir / odd).c_str(), (dir / (sub + "/" + renamed)).c_str()), 0);
    };
    auto clean = [&]() {
        ASSERT_EQ(unlink((dir / (sub + "/" + renamed)).c_str()), 0);
        ASSERT_EQ(rmdir((dir / sub).c_str()), 0);
    };

    {
        Monitor m({"-n", dir.path()});
        ASSERT_TRUE(ready(m, 1));
        act(m);
        const std::string last = rename_line(dir / odd_text, dir / (sub_text + "/" + renamed_text));
        ASSERT_TRUE(m.wait_out(last));
        const Outcome o = m.stop(SIGINT);
        EXPECT_EQ(o.out, new_file_lines(dir / odd_text) + line("FSE_CREATE_DIR", dir / sub_text) + last);
        EXPECT_EQ(lines(o.out).size(), 6u);
    }
    clean();
    {
        Monitor m({"-J", dir.path()});
        ASSERT_TRUE(ready(m, 1));
        act(m);
        ASSERT_TRUE(m.wait_out("\"type\":\"FSE_RENAME\"}\n"));
        const Outcome o = m.stop(SIGINT);
        std::vector<std::string> want = json_new_file(dir / odd_json);
        want.push_back(json_object(dir / sub_json, "FSE_CREATE_DIR"));
        want.push_back(json_rename(dir / odd_json, dir / (sub_json + "/" + renamed_json)));
        EXPECT_EQ(o.out, json_stream(want));
        for (const std::string &l : lines(o.out)) EXPECT_TRUE(valid_json(l));
        EXPECT_EQ(lines(o.out).size(), 6u);
    }
}

// ---------------------------------------------------------------------------
// Owner and process: the owner of the file's directory, and the first
// process running under that owner.

TEST(MonitorAttribution, EventsInAUsersDirectoryCarryItsProcess) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to chown and to start a process under another user";
    const uid_t uid = 4242;
    const gid_t gid = 4343;
    TempDir dir;
    make_owned_dir(dir / "u", uid, gid);
    ChildProcess owner("mon-owner", uid, gid);
    const int pid = owner.pid();
    const std::string stat_line = "STAT 4242 /proc/" + std::to_string(pid) + "/task\n";

    {
        Monitor m({"-n", dir.path()});
        ASSERT_TRUE(ready(m, 2));
        write_file(dir / "u/f", "x");
        write_file(dir / "r", "x");  // a root-owned directory: no process
        ASSERT_TRUE(m.wait_out(line("FSE_CLOSE_WRITABLE", dir / "r")));
        const Outcome o = m.stop(SIGINT);
        EXPECT_EQ(o.out, new_file_lines(dir / "u/f", {pid, "mon-owner"}) + new_file_lines(dir / "r"));
        // One search of /proc; every later event of that owner is a cache hit.
        EXPECT_EQ(o.err, stat_line);
    }
    {
        Monitor m({"-J", dir.path()});
        ASSERT_TRUE(ready(m, 2));
        ASSERT_EQ(chmod((dir / "u/f").c_str(), 0600), 0);
        ASSERT_EQ(unlink((dir / "u/f").c_str()), 0);
        ASSERT_TRUE(m.wait_out("\"type\":\"FSE_DELETE\"}\n"));
        const Outcome o = m.stop(SIGINT);
        const std::string members =
            "\"pid\":" + std::to_string(pid) + ",\"uid\":4242,\"gid\":4343,\"proc\":\"mon-owner\",";
        EXPECT_EQ(o.out, json_stream({json_object(dir / "u/f", "FSE_STAT_CHANGED", members),
                                      json_object(dir / "u/f", "FSE_DELETE", members)}));
        EXPECT_EQ(o.err, stat_line);
    }
}

// --no-guess: the owner's process is left out, pid 0 and an empty name, said
// as "none"; the process filters then match nothing that would be guessed.
TEST(MonitorAttribution, NoGuessLeavesTheOwnersProcessOut) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to chown and to start a process under another user";
    TempDir dir;
    make_owned_dir(dir / "u", 4271, 4371);
    // An owner no other test runs as: the guess is its process.
    ChildProcess owner("mon-owner", 4271, 4371);
    const std::string pid = std::to_string(owner.pid());
    {
        Monitor m({"-n", "--no-guess", dir.path()});
        ASSERT_TRUE(ready(m, 2));
        write_file(dir / "u/f", "x");
        ASSERT_TRUE(m.wait_out(line("FSE_CLOSE_WRITABLE", dir / "u/f")));
        const Outcome o = m.stop(SIGINT);
        EXPECT_EQ(o.out, new_file_lines(dir / "u/f"));
        // No search of /proc either.
        EXPECT_EQ(o.err, "");
    }
    {
        Monitor m({"-J", "--no-guess", dir.path()});
        ASSERT_TRUE(ready(m, 2));
        ASSERT_EQ(unlink((dir / "u/f").c_str()), 0);
        ASSERT_TRUE(m.wait_out("\"type\":\"FSE_DELETE\"}\n"));
        const Outcome o = m.stop(SIGINT);
        EXPECT_EQ(o.out, json_stream({json_object(dir / "u/f", "FSE_DELETE", "\"uid\":4271,\"gid\":4371,")}));
    }
    for (const std::vector<std::string> &filter :
         {std::vector<std::string>{"-p", pid}, {"-P", "mon-owner"}, {"-p", pid, "-c"}}) {
        SCOPED_TRACE(filter[0] + filter[1]);
        std::vector<std::string> args{"-n", "--no-guess"};
        args.insert(args.end(), filter.begin(), filter.end());
        args.push_back(dir.path());
        Monitor m(args);
        ASSERT_TRUE(ready(m, 2));
        write_file(dir / "u/g", "x");
        // Without the option the same filter shows them (a run that ends
        // when they are there).
        std::vector<std::string> guessing{"-n"};
        guessing.insert(guessing.end(), filter.begin(), filter.end());
        guessing.push_back(dir.path());
        Monitor g(guessing);
        ASSERT_TRUE(ready(g, 2));
        ASSERT_EQ(unlink((dir / "u/g").c_str()), 0);
        ASSERT_TRUE(g.wait_out(line("FSE_DELETE", dir / "u/g", {owner.pid(), "mon-owner"})));
        ASSERT_TRUE(m.wait_idle());
        EXPECT_EQ(m.stop(SIGINT).out, "");
        g.stop(SIGINT);
    }
}

// The process filters work on the attributed process. In each case the
// events to be dropped come first and the one to be kept last, so that its
// report shows that the others were handled.
// The process named for an owner is checked again before it is named once
// more: one that has ended between two events is not named for the second.
TEST(MonitorAttribution, EndedProcessIsNotNamedAgain) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to chown and to start a process under another user";
    const uid_t uid = 48617;
    const gid_t gid = 48617;
    TempDir dir;
    make_owned_dir(dir / "u", uid, gid);
    auto owner = std::make_unique<ChildProcess>("soon-gone", uid, gid);
    const int pid = owner->pid();
    Monitor m({"-n", dir.path()});
    ASSERT_TRUE(ready(m, 2));
    write_file(dir / "u/f", "x");
    ASSERT_TRUE(m.wait_out(line("FSE_CLOSE_WRITABLE", dir / "u/f", {pid, "soon-gone"})));
    owner.reset();  // ended and reaped
    // Longer than the few milliseconds a remembered answer is trusted.
    std::this_thread::sleep_for(50ms);
    write_file(dir / "u/g", "x");
    ASSERT_TRUE(m.wait_out(line("FSE_CLOSE_WRITABLE", dir / "u/g")));
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.out, new_file_lines(dir / "u/f", {pid, "soon-gone"}) + new_file_lines(dir / "u/g"));
}

TEST(MonitorAttribution, ProcessFiltersSelectAttributedEvents) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to chown and to start a process under another user";
    TempDir dir;
    make_owned_dir(dir / "a", 4252, 4353);
    make_owned_dir(dir / "b", 4262, 4363);
    ChildProcess pa("mon-owner-a", 4252, 4353);
    ChildProcess pb("mon-owner-b", 4262, 4363);
    const std::string stat_a = "STAT 4252 /proc/" + std::to_string(pa.pid()) + "/task\n";
    const std::string stat_b = "STAT 4262 /proc/" + std::to_string(pb.pid()) + "/task\n";

    struct Case {
        std::vector<std::string> options;
        std::vector<std::string> dropped;  // directories written in first
        std::string kept;                  // written in last: its report expected
    };
    const std::string b_pid = std::to_string(pb.pid());
    const std::vector<Case> cases = {
        {{"-p", b_pid}, {"a", "."}, "b"},
        {{"-c", "-p", b_pid}, {"a", "."}, "b"},
        {{"-P", "owner-b"}, {"a"}, "b"},
        {{"-P", "nomatch"}, {"a", "b"}, "."},  // an event without a process name passes
    };
    auto stat_of = [&](const std::string &d) {
        return d == "a" ? stat_a : d == "b" ? stat_b : std::string();
    };
    int n = 0;
    for (const Case &c : cases) {
        std::string label;
        for (const std::string &o : c.options) label += o + " ";
        SCOPED_TRACE(label);
        std::vector<std::string> args = {"-n"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        args.push_back(dir.path());
        Monitor m(args);
        ASSERT_TRUE(ready(m, 3));
        const std::string name = numbered("f", n++);
        std::string err;
        for (const std::string &d : c.dropped) {
            write_file(dir / (d + "/" + name), "x");
            err += stat_of(d);
        }
        const std::string kept = c.kept == "." ? dir / name : dir / (c.kept + "/" + name);
        write_file(kept, "x");
        err += stat_of(c.kept);
        const std::string want =
            c.kept == "." ? new_file_lines(kept) : new_file_lines(kept, {pb.pid(), "mon-owner-b"});
        ASSERT_TRUE(m.wait_out(want));
        const Outcome o = m.stop(SIGINT);
        EXPECT_EQ(o.out, want);
        EXPECT_EQ(o.err, err);
    }
}

// ---------------------------------------------------------------------------
// Shortcuts under load give what the plain path gives.

// The owner of a directory is remembered per watch: a change of owner is
// seen at once all the same.
TEST(MonitorShortcuts, OwnerFollowsAChownOfTheDirectory) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to chown";
    TempDir dir;
    make_owned_dir(dir / "d", 4272, 4373);
    Monitor m({"-J", dir.path()});
    ASSERT_TRUE(ready(m, 2));
    const std::string f = dir / "d/f";
    const auto object = [&](int uid, int gid, const char *type) {
        return json_object(f, type,
                           "\"uid\":" + std::to_string(uid) + ",\"gid\":" + std::to_string(gid) + ",") +
               "\n";
    };
    write_file(f, "x");
    ASSERT_TRUE(m.wait_out(object(4272, 4373, "FSE_CLOSE_WRITABLE")));
    ASSERT_EQ(chown((dir / "d").c_str(), 4282, 4383), 0);
    ASSERT_EQ(unlink(f.c_str()), 0);
    ASSERT_TRUE(m.wait_out(object(4282, 4383, "FSE_DELETE")));
    const Outcome o = m.stop(SIGINT);
    // The chown shows on the top directory's watch too, which is root's.
    EXPECT_EQ(o.out,
              object(4272, 4373, "FSE_CREATE_FILE") + object(4272, 4373, "FSE_OPEN") +
                  object(4272, 4373, "FSE_CONTENT_MODIFIED") + object(4272, 4373, "FSE_CLOSE_WRITABLE") +
                  json_object(dir / "d", "FSE_STAT_CHANGED") + "\n" + object(4282, 4383, "FSE_DELETE"));
}

// Under a burst the loop reads in batches: every notification still comes
// out once, in order.
TEST(MonitorShortcuts, BurstIsReportedWholeAndInOrder) {
    TempDir dir;
    Monitor m({"-n", dir.path()});
    ASSERT_TRUE(ready(m, 1));
    std::string want;
    constexpr int files = 2000;
    for (int i = 0; i < files; ++i) {
        // Read the report as it comes, as a pipe's reader would: a full
        // pipe would stop the monitor and let the kernel's queue overflow.
        if (i % 100 == 0) m.settle(0ms, 1ms);
        const std::string a = dir / numbered("f", i);
        const std::string b = a + ".r";
        write_file(a, "x");
        ASSERT_EQ(rename(a.c_str(), b.c_str()), 0);
        ASSERT_EQ(unlink(b.c_str()), 0);
        want += new_file_lines(a) + rename_line(a, b) + line("FSE_DELETE", b);
    }
    const std::string last = line("FSE_DELETE", dir / ("f" + std::to_string(files - 1) + ".r"));
    ASSERT_TRUE(m.wait_out(last, 60s));
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.out, want);
    EXPECT_EQ(o.err, "");
}
