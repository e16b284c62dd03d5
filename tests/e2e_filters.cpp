// End-to-end tests of the filters: event types (-e), with the kernel asked for
// less, and include and exclude rules, with excluded directories neither
// watched nor walked.
#include <gtest/gtest.h>
#include <sys/fanotify.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "monitor_helpers.h"
#include "report_lines.h"
#include "run.h"

using namespace e2e;

namespace {

// The masks of the inotify watches (or fanotify marks) process pid holds,
// from its fdinfo: the events the kernel queues for it.
std::set<uint64_t> kernel_masks(pid_t pid, const std::string &prefix) {
    std::set<uint64_t> masks;
    std::error_code ec;
    for (const auto &e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fdinfo", ec)) {
        std::ifstream info(e.path());
        std::string l;
        while (std::getline(info, l)) {
            if (l.rfind(prefix, 0) != 0) continue;
            const size_t at = l.find(" mask:");
            if (at != std::string::npos) masks.insert(std::stoull(l.substr(at + 6), nullptr, 16));
        }
    }
    return masks;
}

void rename_path(const std::string &from, const std::string &to) {
    must(rename(from.c_str(), to.c_str()) == 0, "rename " + from);
}

struct Refused {
    std::vector<std::string> args;
    std::string err;
};

}  // namespace

// ---------------------------------------------------------------------------
// -e

TEST(EventTypeFilter, RefusesUnknownNamesAndMalformedExpressions) {
    TempDir dir;
    const std::string types =
        "Event types: create_file, create_dir, delete, rename, content_modified, stat_changed, open, close, "
        "close_writable, unknown, create, modify, attrib\n";
    const Refused cases[] = {
        {{"-e", "remove", dir.path()}, "Unknown event type: remove\n" + types},
        {{"--events=delete,Creat", dir.path()}, "Unknown event type: Creat\n" + types},
        {{"-e", "delete,", dir.path()}, "Unknown event type: \n" + types},
        {{"-e", "de\x1b[2Jlete", dir.path()}, "Unknown event type: de\\x1b[2Jlete\n" + types},
        {{"--exclude", "(", dir.path()}, "Invalid regular expression (: Unmatched ( or \\(\n"},
        {{"--includei=a{1", dir.path()}, "Invalid regular expression a{1: Unmatched \\{\n"},
        {{"--include", "[z-a]", "--exclude", "x", dir.path()},
         "Invalid regular expression [z-a]: Invalid range end\n"},
    };
    for (const Refused &c : cases) {
        SCOPED_TRACE(c.args[1]);
        const Outcome o = run(c.args);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err, c.err);
    }
}

// Only deletions and creations: the kernel is not even asked for writes,
// opens and closes after writing, and the walk still follows new directories.
TEST(EventTypeFilter, OnlyTheListedTypesAreReportedAndTheKernelAskedForLess) {
    TempDir dir;
    Monitor m({"-n", "-e", "delete,create", dir.path()});
    ASSERT_TRUE(ready(m, 1));
    constexpr uint64_t tree = IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF |
                              IN_MOVE_SELF | IN_ATTRIB | IN_CLOSE_NOWRITE;
    EXPECT_EQ(kernel_masks(m.pid(), "inotify wd:"), std::set<uint64_t>{tree});

    write_file(dir / "f", "x");
    rename_path(dir / "f", dir / "g");
    make_dirs(dir / "d");
    ASSERT_TRUE(ready(m, 2));
    write_file(dir / "d/inner", "x");
    make_dirs(dir / "d/e");
    ASSERT_TRUE(ready(m, 3));
    ASSERT_EQ(unlink((dir / "g").c_str()), 0);
    ASSERT_EQ(unlink((dir / "d/inner").c_str()), 0);
    ASSERT_TRUE(m.wait_idle());
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.out, line("FSE_CREATE_FILE", dir / "f") + line("FSE_CREATE_DIR", dir / "d") +
                         line("FSE_CREATE_FILE", dir / "d/inner") + line("FSE_CREATE_DIR", dir / "d/e") +
                         line("FSE_DELETE", dir / "g") + line("FSE_DELETE", dir / "d/inner"));
    EXPECT_EQ(o.status, 0);
}

// What is not reported is not backed up either.
TEST(EventTypeFilter, UnreportedEventsAreNotBackedUp) {
    TempDir dir, bk;
    Monitor m({"-n", "-e", "rename", "-b", bk.path(), dir.path()});
    ASSERT_TRUE(ready(m, 1));
    write_file(dir / "f", "x");
    ASSERT_TRUE(m.wait_idle());
    rename_path(dir / "f", dir / "g");
    ASSERT_TRUE(m.wait_out(rename_line(dir / "f", dir / "g")));
    ASSERT_TRUE(m.wait_idle());
    m.stop(SIGINT);
    // The rename's copy alone, under the old name.
    std::string name = dir / "f";
    for (char &c : name)
        if (c == '/') c = '_';
    std::vector<std::string> copies;
    for (const auto &e : std::filesystem::directory_iterator(bk.path()))
        copies.push_back(e.path().filename());
    EXPECT_EQ(copies, std::vector<std::string>{name});
    EXPECT_EQ(read_file(bk / name), "x");
}

TEST(EventTypeFilter, WithoutTheOptionTheKernelIsAskedForEverything) {
    TempDir dir;
    Monitor m({"-n", dir.path()});
    ASSERT_TRUE(ready(m, 1));
    EXPECT_EQ(kernel_masks(m.pid(), "inotify wd:"), std::set<uint64_t>{IN_ALL_EVENTS});
}

// With fanotify, the mark asks only for what the listed types and the
// following of directories need.
TEST(EventTypeFilter, FanotifyMarkIsNarrowed) {
    if (geteuid() != 0) GTEST_SKIP() << "fanotify needs root";
    TempDir dir;
    Monitor m({"-n", "-B", "fanotify", "-e", "delete", dir.path()});
    std::set<uint64_t> marks;
    for (int i = 0; i < 500 && marks.empty(); ++i) {
        marks = kernel_masks(m.pid(), "fanotify ");
        if (marks.empty()) m.settle(10ms, 10ms);
    }
    if (marks.empty()) GTEST_SKIP() << "no fanotify mark on " << dir.path() << ": " << m.err();
    // The kernel shows a filesystem mark with FAN_EVENT_ON_CHILD added.
    EXPECT_EQ(marks,
              std::set<uint64_t>{FAN_CREATE | FAN_DELETE | FAN_RENAME | FAN_ONDIR | FAN_EVENT_ON_CHILD});
    write_file(dir / "f", "x");
    ASSERT_EQ(unlink((dir / "f").c_str()), 0);
    ASSERT_TRUE(m.wait_out("FSE_DELETE\t" + std::to_string(getpid())));
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.out.find("FSE_CREATE"), std::string::npos) << o.out;
}

// ---------------------------------------------------------------------------
// --exclude and --include

class ExcludedTree : public testing::Test {
protected:
    void SetUp() override {
        for (const char *d : {"src/a", "node_modules/x/y", "node_modules/z", ".git/objects/00", "build"})
            make_dirs(dir_ / d);
    }
    TempDir dir_;
};

// The excluded directories get no watch and are not walked: only the root,
// src, src/a and build are watched.
TEST_F(ExcludedTree, ExcludedSubtreesAreNotWatched) {
    Monitor m({"-n", "--exclude", "/node_modules$", "--exclude=/\\.git(/|$)", dir_.path()});
    ASSERT_TRUE(ready(m, 4));
    ASSERT_TRUE(m.wait_idle());
    EXPECT_EQ(m.watches(), 4u);

    write_file(dir_ / "node_modules/x/f", "x");  // unwatched: the kernel says nothing
    write_file(dir_ / "src/a/kept", "x");
    make_dirs(dir_ / "build/node_modules/deep");  // created excluded: not watched either
    make_dirs(dir_ / "build/out");
    ASSERT_TRUE(ready(m, 5));
    ASSERT_TRUE(m.wait_idle());
    EXPECT_EQ(m.watches(), 5u);
    // Renamed to a name no rule matches, it is watched, with all it holds.
    rename_path(dir_ / "node_modules", dir_ / "modules");
    ASSERT_TRUE(ready(m, 9));
    write_file(dir_ / "modules/x/y/g", "x");
    ASSERT_TRUE(m.wait_out(line("FSE_CLOSE_WRITABLE", dir_ / "modules/x/y/g")));
    ASSERT_TRUE(m.wait_idle());
    EXPECT_EQ(m.watches(), 9u);
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.out, new_file_lines(dir_ / "src/a/kept") + line("FSE_CREATE_DIR", dir_ / "build/out") +
                         rename_line(dir_ / "node_modules", dir_ / "modules") +
                         new_file_lines(dir_ / "modules/x/y/g"));
    EXPECT_EQ(o.err, "");
}

// Renamed to a name a rule matches, a directory is no longer watched, nor is
// one beneath it that its new path makes excluded.
TEST_F(ExcludedTree, RenamedToAnExcludedNameItIsWatchedNoMore) {
    make_dirs(dir_ / "src/b/cache");
    Monitor m({"-n", "--exclude", "/node_modules$", "--exclude", "/old/cache$", dir_.path()});
    ASSERT_TRUE(started(m, 9));  // the root, src, src/a, src/b, src/b/cache, build and three of .git
    rename_path(dir_ / "src/a", dir_ / "src/node_modules");
    rename_path(dir_ / "src/b", dir_ / "src/old");
    ASSERT_TRUE(ready(m, 7));
    write_file(dir_ / "src/node_modules/f", "x");
    write_file(dir_ / "src/old/cache/g", "x");
    write_file(dir_ / "src/old/h", "x");
    ASSERT_TRUE(m.wait_out(line("FSE_CLOSE_WRITABLE", dir_ / "src/old/h")));
    ASSERT_TRUE(m.wait_idle());
    EXPECT_EQ(m.watches(), 7u);
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.out, rename_line(dir_ / "src/a", dir_ / "src/node_modules") +
                         rename_line(dir_ / "src/b", dir_ / "src/old") + new_file_lines(dir_ / "src/old/h"));
    EXPECT_EQ(o.err, "");
}

TEST_F(ExcludedTree, WithoutTheExcludeEveryDirectoryIsWatched) {
    Monitor m({"-n", dir_.path()});
    ASSERT_TRUE(ready(m, 11));
    ASSERT_TRUE(m.wait_idle());
    EXPECT_EQ(m.watches(), 11u);
}

// The root is watched even when a rule matches it: the rules choose within
// the tree the user named.
TEST_F(ExcludedTree, TheRootIsWatchedWhateverMatchesIt) {
    Monitor m({"-n", "--exclude", "trawlet-test", "--include", "kept", dir_.path()});
    ASSERT_TRUE(ready(m, 1));
    ASSERT_TRUE(m.wait_idle());
    EXPECT_EQ(m.watches(), 1u);
}

TEST_F(ExcludedTree, IncludesAndCaseInsensitiveRules) {
    make_dirs(dir_ / "scratch");
    Monitor m({"-n", "--include", "\\.c$", "--includei", "\\.H$", "--excludei", "/SCRATCH/", dir_.path()});
    ASSERT_TRUE(ready(m, 12));  // an include excludes no directory
    for (const char *f : {"a.c", "a.h", "a.txt", "src/a/b.c", "node_modules/z/c.C", "scratch/d.c"})
        write_file(dir_ / f, "x");
    ASSERT_TRUE(m.wait_idle());
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.out, new_file_lines(dir_ / "a.c") + new_file_lines(dir_ / "a.h") +
                         new_file_lines(dir_ / "src/a/b.c"));
}
