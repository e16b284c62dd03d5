// End-to-end tests of the backup step (-b DIR): what lands in the backup
// directory, what the monitor says on standard error, and that the copying
// never feeds the report or stops the monitor.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "monitor_helpers.h"
#include "report_lines.h"
#include "run.h"

using namespace e2e;

namespace {

namespace fs = std::filesystem;

// The name of path's backup: the path with every "/" made "_".
std::string backup_name(const std::string &path) {
    std::string name = path;
    std::replace(name.begin(), name.end(), '/', '_');
    return name;
}

// Where the backup of path goes in dir.
std::string backup_of(const std::string &dir, const std::string &path) {
    return dir + "/" + backup_name(path);
}

// Names in dir, sorted; links are listed, not followed.
std::vector<std::string> listing(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The names of the backups of paths, sorted as listing() gives them.
std::vector<std::string> backup_names(const std::vector<std::string> &paths) {
    std::vector<std::string> names;
    for (const std::string &p : paths) names.push_back(backup_name(p));
    std::sort(names.begin(), names.end());
    return names;
}

bool is_symlink(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::string repeat(const std::string &s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// A temporary directory holding the watched tree and, beside it, a backup
// directory outside the tree.
struct Layout {
    TempDir top;
    std::string tree = top / "tree";
    std::string bak = top / "bak";
    Layout() {
        make_dirs(tree);
        make_dirs(bak);
    }
};

}  // namespace

// ---------------------------------------------------------------------------
// Copies that succeed.

TEST(BackupCopy, WriteIsBackedUpWithItsContents) {
    Layout l;
    Monitor m({"-n", "-b", l.bak, l.tree});
    ASSERT_TRUE(ready(m, 1));
    const std::string f = l.tree + "/notes.txt";
    write_file(f, "first line\nsecond line\n");
    ASSERT_TRUE(m.wait_out(line("FSE_CLOSE_WRITABLE", f)));
    ASSERT_TRUE(m.wait_idle());
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, new_file_lines(f));
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(listing(l.bak), backup_names({f}));
    EXPECT_EQ(read_file(backup_of(l.bak, f)), "first line\nsecond line\n");
}

TEST(BackupCopy, RenameIsStoredUnderTheOldNameWithTheNewContents) {
    Layout l;
    const std::string from = l.tree + "/old", to = l.tree + "/new";
    write_file(from, "moved contents\n");
    write_file(to, "replaced contents\n");
    Monitor m({"-n", "-b", l.bak, l.tree});
    ASSERT_TRUE(ready(m, 1));
    ASSERT_EQ(rename(from.c_str(), to.c_str()), 0);
    const std::string report = rename_line(from, to);
    ASSERT_TRUE(m.wait_out(report));
    ASSERT_TRUE(m.wait_idle());
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.out, report);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(listing(l.bak), backup_names({from}));
    EXPECT_EQ(read_file(backup_of(l.bak, from)), "moved contents\n");
}

// -f shortens the report; the copy still comes from the watched file, not
// from a namesake in the working directory, and is named after the full path.
TEST(BackupCopy, FileOnlyCopiesTheWatchedFileNotANamesake) {
    Layout l;
    const std::string cwd = l.top / "cwd";
    make_dirs(cwd);
    write_file(cwd + "/f", "namesake in the working directory\n");
    Monitor m({"-n", "-f", "-b", l.bak, l.tree}, cwd);
    ASSERT_TRUE(ready(m, 1));
    const std::string f = l.tree + "/f";
    write_file(f, "watched file\n");
    ASSERT_TRUE(m.wait_out(line("FSE_CLOSE_WRITABLE", "f")));
    ASSERT_TRUE(m.wait_idle());
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.out, new_file_lines("f"));
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(listing(l.bak), backup_names({f}));
    EXPECT_EQ(read_file(backup_of(l.bak, f)), "watched file\n");
    EXPECT_EQ(read_file(cwd + "/f"), "namesake in the working directory\n");
}

// A file at rest of several MiB, touched once: the backup holds every byte.
TEST(BackupCopy, LargeFileArrivesWhole) {
    Layout l;
    const std::string f = l.tree + "/big.bin";
    std::string content(8u << 20, '\0');
    uint32_t x = 12345;
    for (char &c : content) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    write_file(f, content);
    Monitor m({"-n", "-b", l.bak, l.tree});
    ASSERT_TRUE(ready(m, 1));
    // New times without an open: one attribute change, one copy.
    ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), nullptr, 0), 0);
    ASSERT_TRUE(m.wait_out(line("FSE_STAT_CHANGED", f)));
    ASSERT_TRUE(m.wait_idle());
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.out, line("FSE_STAT_CHANGED", f));
    EXPECT_EQ(o.err, "");
    const std::string copy = read_file(backup_of(l.bak, f));
    EXPECT_EQ(copy.size(), content.size());
    EXPECT_TRUE(copy == content) << "the backup differs from the source";
}

// ---------------------------------------------------------------------------
// The backup directory inside the watched tree, typed in several ways: the
// copy's own reads of the source and its writes under the backup directory
// are neither reported nor copied again, and one write leaves the monitor
// idle after its own four reports.

struct SelfFeedCase {
    const char *name;
    const char *cwd;    // relative to the top directory
    const char *typed;  // the -b argument as the user wrote it
};

void PrintTo(const SelfFeedCase &c, std::ostream *os) { *os << "-b " << c.typed << " from " << c.cwd; }

class BackupInsideTree : public ::testing::TestWithParam<SelfFeedCase> {};

TEST_P(BackupInsideTree, OneWriteGivesItsOwnReportsOnly) {
    const SelfFeedCase &c = GetParam();
    TempDir top;
    const std::string tree = top / "tree", bk = tree + "/bk";
    make_dirs(bk);
    make_dirs(tree + "/sub");
    ASSERT_EQ(symlink(bk.c_str(), (top / "link").c_str()), 0);

    Monitor m({"-n", "-b", c.typed, tree}, top / c.cwd);
    ASSERT_TRUE(ready(m, 3));  // tree, bk, sub
    const std::string f = tree + "/f";
    write_file(f, "payload\n");
    ASSERT_TRUE(m.wait_out(line("FSE_CLOSE_WRITABLE", f)));
    // Still busy if the copy fed the monitor more to copy.
    ASSERT_TRUE(m.wait_idle()) << m.out().substr(0, 2000);
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, new_file_lines(f));
    EXPECT_EQ(o.out.find(bk), std::string::npos) << "something under the backup directory was reported";
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(listing(bk), backup_names({f}));
    EXPECT_EQ(read_file(backup_of(bk, f)), "payload\n");
}

INSTANTIATE_TEST_SUITE_P(BackupTyped, BackupInsideTree,
                         ::testing::Values(SelfFeedCase{"Relative", "tree", "bk"},
                                           SelfFeedCase{"DotDot", "tree", "./sub/../bk/"},
                                           SelfFeedCase{"ThroughLink", ".", "link"}),
                         [](const ::testing::TestParamInfo<SelfFeedCase> &i) {
                             return std::string(i.param.name);
                         });

// Without a path argument the reports name bare entries, and under -f short
// ones; the copy still comes from the file written, not from a namesake in
// the working directory, its own accesses and the backup directory are still
// recognised, and one write leaves the monitor idle after its own reports.

struct WholePathCase {
    const char *name;
    bool path_argument;  // the tree is named; else it is the working directory
    bool fileonly;
};

void PrintTo(const WholePathCase &c, std::ostream *os) { *os << c.name; }

class BackupWholePath : public ::testing::TestWithParam<WholePathCase> {};

TEST_P(BackupWholePath, TheWrittenFileIsCopiedOnce) {
    const WholePathCase &c = GetParam();
    TempDir top;
    const std::string tree = top / "tree", bk = tree + "/bk";
    make_dirs(bk);
    make_dirs(tree + "/sub");
    write_file(tree + "/name", "WRONG\n");
    std::vector<std::string> args{"-n", "-b", "bk"};
    if (c.fileonly) args.insert(args.begin() + 1, "-f");
    if (c.path_argument) args.push_back(tree);
    Monitor m(args, tree);
    ASSERT_TRUE(ready(m, 3));  // tree, bk, sub
    const std::string f = tree + "/sub/name";
    write_file(f, "right\n");
    const std::string shown = c.path_argument && !c.fileonly ? f : "name";
    ASSERT_TRUE(m.wait_out(line("FSE_CLOSE_WRITABLE", shown)));
    ASSERT_TRUE(m.wait_idle()) << m.out().substr(0, 2000);
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, new_file_lines(shown));
    EXPECT_EQ(o.err, "");
    // Named after the whole path: from the working directory without a path
    // argument.
    const std::string name = c.path_argument ? backup_name(f) : "sub_name";
    EXPECT_EQ(listing(bk), std::vector<std::string>{name});
    EXPECT_EQ(read_file(bk + "/" + name), "right\n");
    EXPECT_EQ(read_file(tree + "/name"), "WRONG\n");
}

INSTANTIATE_TEST_SUITE_P(Reported, BackupWholePath,
                         ::testing::Values(WholePathCase{"NoPathArgument", false, false},
                                           WholePathCase{"NoPathArgumentFileOnly", false, true},
                                           WholePathCase{"FileOnly", true, true}),
                         [](const ::testing::TestParamInfo<WholePathCase> &i) {
                             return std::string(i.param.name);
                         });

// The backup directory is a directory, not a prefix of text: its siblings
// that begin with its name are reported and copied.
TEST(BackupFilter, EntriesBesideTheBackupDirectoryAreReported) {
    TempDir top;
    const std::string tree = top / "tree", bk = tree + "/bk";
    make_dirs(bk);
    make_dirs(tree + "/bkold");
    Monitor m({"-n", "-b", bk, tree});
    ASSERT_TRUE(ready(m, 3));
    const std::string beside = tree + "/bk.txt", below = tree + "/bkold/f";
    write_file(beside, "beside\n");
    write_file(below, "below\n");
    ASSERT_TRUE(m.wait_out(line("FSE_CLOSE_WRITABLE", below)));
    ASSERT_TRUE(m.wait_idle());
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.out, new_file_lines(beside) + new_file_lines(below));
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(listing(bk), backup_names({beside, below}));
    EXPECT_EQ(read_file(backup_of(bk, below)), "below\n");
}

// The backup directory inside the tree, renamed within it after the start:
// the copies go where it went, and what they do there is still recognised.
TEST(BackupFilter, ABackupDirectoryMovedWithinTheTreeIsFollowed) {
    TempDir top;
    const std::string tree = top / "tree", bk = tree + "/bk", moved = tree + "/sub/moved";
    make_dirs(bk);
    make_dirs(tree + "/sub");
    Monitor m({"-n", "-b", bk, tree});
    ASSERT_TRUE(ready(m, 3));
    ASSERT_EQ(rename(bk.c_str(), moved.c_str()), 0);
    const std::string f = tree + "/f";
    write_file(f, "payload\n");
    ASSERT_TRUE(m.wait_out(line("FSE_CLOSE_WRITABLE", f)));
    ASSERT_TRUE(m.wait_idle()) << m.out().substr(0, 2000);
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.out, new_file_lines(f));
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(listing(moved), backup_names({f}));
    EXPECT_EQ(read_file(backup_of(moved, f)), "payload\n");
}

// The report itself written into the watched tree: each line it gets
// modifies a watched file, and one write must still give exactly its own
// lines.
TEST(OwnReport, AReportFileInsideTheTreeIsNotReported) {
    TempDir top;
    const std::string tree = top / "tree", report = tree + "/report.txt";
    make_dirs(tree);
    Monitor m({"-n", tree}, StdoutTo{report});
    ASSERT_TRUE(ready(m, 1));
    const std::string f = tree + "/f";
    write_file(f, "x\n");
    // Not read before the end: the test's own reads would be reported.
    const bool idle = m.wait_idle();
    const Outcome o = m.stop(SIGINT);
    EXPECT_TRUE(idle) << read_file(report).substr(0, 2000);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(read_file(report), new_file_lines(f));
}

// ---------------------------------------------------------------------------
// What is not copied: each change has its message, is reported all the same,
// and monitoring goes on, copying what is written next.

struct SkipCase {
    const char *name;
    const char *path;  // the changed entry, in the tree
    // Makes the change at path (top holds the tree); 0 once done.
    int (*change)(const std::string &path, const std::string &top);
    const char *type;        // its report
    const char *message;     // what standard error says of it
    const char *copy_fails;  // a failed copy's cause, said after the message; null when none fails
    const char *later;       // the file written next, in the tree
    size_t watches;          // once the change is handled
};

void PrintTo(const SkipCase &c, std::ostream *os) { *os << c.name; }

class BackupSkip : public ::testing::TestWithParam<SkipCase> {};

TEST_P(BackupSkip, IsSaidAndMonitoringGoesOn) {
    const SkipCase &c = GetParam();
    Layout l;
    // What the changes start from: a file to delete, and one outside the tree.
    write_file(l.tree + "/gone", "soon deleted\n");
    write_file(l.top / "secret", "outside the tree\n");
    Monitor m({"-n", "-b", l.bak, l.tree});
    ASSERT_TRUE(ready(m, 1));

    const std::string p = l.tree + "/" + c.path;
    ASSERT_EQ(c.change(p, l.top.path()), 0) << p << ": " << strerror(errno);
    const std::string err =
        c.message + (c.copy_fails != nullptr
                         ? "[E] Error copying " + backup_of(l.bak, p) + ": " + c.copy_fails + "\n"
                         : std::string());
    ASSERT_TRUE(m.wait_err(err)) << m.err();
    ASSERT_TRUE(ready(m, c.watches));

    const std::string later = l.tree + "/" + c.later;
    write_file(later, "written later\n");
    ASSERT_TRUE(m.wait_out(line("FSE_CLOSE_WRITABLE", later)));
    ASSERT_TRUE(m.wait_idle());
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, line(c.type, p) + new_file_lines(later));
    EXPECT_EQ(o.err, err);
    EXPECT_EQ(listing(l.bak), backup_names({later}));
    EXPECT_EQ(read_file(backup_of(l.bak, later)), "written later\n");
}

INSTANTIATE_TEST_SUITE_P(
    NotCopied, BackupSkip,
    ::testing::Values(
        // A directory is not copied, but watched.
        SkipCase{"Directory", "d",
                 [](const std::string &p, const std::string &) { return mkdir(p.c_str(), 0755); },
                 "FSE_CREATE_DIR", "[I] Directories not copied\n", nullptr, "d/later", 2},
        SkipCase{"DeletedFile", "gone",
                 [](const std::string &p, const std::string &) { return unlink(p.c_str()); }, "FSE_DELETE",
                 "open: No such file or directory\n", "opening the source: No such file or directory",
                 "later", 1},
        // A FIFO is neither opened for a blocking read nor copied.
        SkipCase{"Fifo", "pipe",
                 [](const std::string &p, const std::string &) { return mkfifo(p.c_str(), 0644); },
                 "FSE_CREATE_FILE", "[I] Special files not copied\n", nullptr, "later", 1},
        // A link planted in the tree must not make the monitor copy what it
        // points to.
        SkipCase{"LinkToOutsideFile", "l",
                 [](const std::string &p, const std::string &top) {
                     return symlink((top + "/secret").c_str(), p.c_str());
                 },
                 "FSE_CREATE_FILE", "[I] Symbolic links not copied\n", nullptr, "later", 1}),
    [](const ::testing::TestParamInfo<SkipCase> &i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// Copies that fail: every copy of the written file fails with a message
// naming the whole destination, nothing is written elsewhere in its stead,
// and monitoring goes on.

struct FailureCase {
    const char *name;
    bool planted_link;  // a link to a file outside stands at the destination
    bool missing_dir;   // the backup directory is made only after the failures
    const char *cause;  // what each failure says of its cause
};

void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }

class BackupFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(BackupFailure, EveryCopyFailsAndMonitoringGoesOn) {
    const FailureCase &c = GetParam();
    Layout l;
    const std::string bak = c.missing_dir ? l.top / "missing" : l.bak;
    const std::string f = l.tree + "/f", dst = backup_of(bak, f), target = l.top / "target";
    if (c.planted_link) {
        write_file(target, "must stay\n");
        ASSERT_EQ(symlink(target.c_str(), dst.c_str()), 0);
    }
    Monitor m({"-n", "-b", bak, l.tree});
    ASSERT_TRUE(ready(m, 1));

    write_file(f, "not copied\n");
    ASSERT_TRUE(m.wait_out(line("FSE_CLOSE_WRITABLE", f)));
    ASSERT_TRUE(m.wait_idle());
    const std::string failures = repeat("[E] Error copying " + dst + ": " + c.cause + "\n", 4);
    EXPECT_EQ(m.err(), failures);
    if (c.missing_dir) {
        EXPECT_FALSE(fs::exists(bak)) << "the backup directory was created";
        make_dirs(bak);
    }
    // Nothing under the destination's name, nor under another.
    EXPECT_EQ(listing(bak), c.planted_link ? backup_names({f}) : std::vector<std::string>{});
    if (c.planted_link) {
        EXPECT_EQ(read_file(target), "must stay\n");
        EXPECT_TRUE(is_symlink(dst));
    }

    const std::string g = l.tree + "/g";
    write_file(g, "kept\n");
    ASSERT_TRUE(m.wait_out(line("FSE_CLOSE_WRITABLE", g)));
    ASSERT_TRUE(m.wait_idle());
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, new_file_lines(f) + new_file_lines(g));
    EXPECT_EQ(o.err, failures);
    EXPECT_EQ(listing(bak), c.planted_link ? backup_names({f, g}) : backup_names({g}));
    EXPECT_EQ(read_file(backup_of(bak, g)), "kept\n");
}

INSTANTIATE_TEST_SUITE_P(CopyFails, BackupFailure,
                         ::testing::Values(
                             // A link planted in the backup directory must not redirect the copy.
                             FailureCase{"LinkPlantedInBackupDir", true, false,
                                         "renaming the copy: the backup's name is not a regular file"},
                             // A backup directory that does not exist is neither
                             // created nor a reason to stop.
                             FailureCase{"MissingBackupDir", false, true,
                                         "opening the backup directory: No such file or directory"}),
                         [](const ::testing::TestParamInfo<FailureCase> &i) {
                             return std::string(i.param.name);
                         });
