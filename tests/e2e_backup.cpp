// End-to-end tests of the backup step (-b DIR): what lands in the backup
// directory, what the monitor says on standard error, and that the copying
// never feeds the report or stops the monitor.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "run.h"

using namespace e2e;

namespace {

namespace fs = std::filesystem;

std::string line(const std::string &type, const std::string &path) {
    return type + "\t0\t\"\"\t" + path + "\n";
}

// The report of one new file written once with some bytes.
std::string new_file_written(const std::string &path) {
    return line("FSE_CREATE_FILE", path) + line("FSE_OPEN", path) + line("FSE_CONTENT_MODIFIED", path) +
           line("FSE_CLOSE_WRITABLE", path);
}

// Where the backup of path goes in dir: the path with every "/" made "_".
std::string backup_of(const std::string &dir, const std::string &path) {
    std::string name = path;
    std::replace(name.begin(), name.end(), '/', '_');
    return dir + "/" + name;
}

// Names in dir, sorted; links are listed, not followed.
std::vector<std::string> listing(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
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

// Waits for nothing more to come, then makes sure nothing more does.
void expect_idle(Monitor &m) {
    m.settle(500ms);
    const std::string out = m.out(), err = m.err();
    m.settle(1500ms);
    EXPECT_EQ(m.out(), out) << "reports after the monitor should have gone idle";
    EXPECT_EQ(m.err(), err) << "messages after the monitor should have gone idle";
}

}  // namespace

// ---------------------------------------------------------------------------
// Copies that succeed.

TEST(BackupCopy, WriteIsBackedUpWithItsContents) {
    Layout l;
    Monitor m({"-n", "-b", l.bak, l.tree});
    ASSERT_TRUE(m.wait_watches(1));
    const std::string f = l.tree + "/notes.txt";
    write_file(f, "first line\nsecond line\n");
    ASSERT_TRUE(m.wait_out(line("FSE_CLOSE_WRITABLE", f)));
    m.settle(500ms);
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, new_file_written(f));
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(listing(l.bak), std::vector<std::string>{fs::path(backup_of(l.bak, f)).filename().string()});
    EXPECT_EQ(read_file(backup_of(l.bak, f)), "first line\nsecond line\n");
}

TEST(BackupCopy, RenameIsStoredUnderTheOldNameWithTheNewContents) {
    Layout l;
    const std::string from = l.tree + "/old", to = l.tree + "/new";
    write_file(from, "moved contents\n");
    write_file(to, "replaced contents\n");
    Monitor m({"-n", "-b", l.bak, l.tree});
    ASSERT_TRUE(m.wait_watches(1));
    ASSERT_EQ(rename(from.c_str(), to.c_str()), 0);
    const std::string report = "FSE_RENAME\t0\t\"\"\t" + from + " -> " + to + "\n";
    ASSERT_TRUE(m.wait_out(report));
    m.settle(500ms);
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.out, report);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(listing(l.bak), std::vector<std::string>{fs::path(backup_of(l.bak, from)).filename().string()});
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
    ASSERT_TRUE(m.wait_watches(1));
    const std::string f = l.tree + "/f";
    write_file(f, "watched file\n");
    ASSERT_TRUE(m.wait_out(line("FSE_CLOSE_WRITABLE", "f")));
    m.settle(500ms);
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.out, new_file_written("f"));
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(listing(l.bak), std::vector<std::string>{fs::path(backup_of(l.bak, f)).filename().string()});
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
    ASSERT_TRUE(m.wait_watches(1));
    // New times without an open: one attribute change, one copy.
    ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), nullptr, 0), 0);
    ASSERT_TRUE(m.wait_out(line("FSE_STAT_CHANGED", f)));
    m.settle(500ms);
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
    ASSERT_TRUE(m.wait_watches(3));  // tree, bk, sub
    const std::string f = tree + "/f";
    write_file(f, "payload\n");
    ASSERT_TRUE(m.wait_out(line("FSE_CLOSE_WRITABLE", f)));
    expect_idle(m);
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, new_file_written(f));
    EXPECT_EQ(o.out.find(bk), std::string::npos) << "something under the backup directory was reported";
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(listing(bk), std::vector<std::string>{fs::path(backup_of(bk, f)).filename().string()});
    EXPECT_EQ(read_file(backup_of(bk, f)), "payload\n");
}

INSTANTIATE_TEST_SUITE_P(BackupTyped, BackupInsideTree,
                         ::testing::Values(SelfFeedCase{"Relative", "tree", "bk"},
                                           SelfFeedCase{"DotDot", "tree", "./sub/../bk/"},
                                           SelfFeedCase{"ThroughLink", ".", "link"}),
                         [](const ::testing::TestParamInfo<SelfFeedCase> &i) {
                             return std::string(i.param.name);
                         });

// ---------------------------------------------------------------------------
// What is not copied, and failures: each has its message, and monitoring goes
// on.

TEST(BackupSkip, DirectoryAndDeletedFileThenMonitoringGoesOn) {
    Layout l;
    const std::string gone = l.tree + "/gone", d = l.tree + "/d", later = d + "/later";
    write_file(gone, "soon deleted\n");
    Monitor m({"-n", "-b", l.bak, l.tree});
    ASSERT_TRUE(m.wait_watches(1));

    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
    ASSERT_TRUE(m.wait_err("[I] Directories not copied\n"));
    ASSERT_TRUE(m.wait_watches(2));

    ASSERT_EQ(unlink(gone.c_str()), 0);
    const std::string copy_error = "[E] Error copying " + backup_of(l.bak, gone) + "\n";
    ASSERT_TRUE(m.wait_err(copy_error));

    write_file(later, "written later\n");
    ASSERT_TRUE(m.wait_out(line("FSE_CLOSE_WRITABLE", later)));
    m.settle(500ms);
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, line("FSE_CREATE_DIR", d) + line("FSE_DELETE", gone) + new_file_written(later));
    EXPECT_EQ(o.err, "[I] Directories not copied\nopen: No such file or directory\n" + copy_error);
    EXPECT_EQ(listing(l.bak),
              std::vector<std::string>{fs::path(backup_of(l.bak, later)).filename().string()});
    EXPECT_EQ(read_file(backup_of(l.bak, later)), "written later\n");
}

// A FIFO is neither opened for a blocking read nor copied.
TEST(BackupSkip, FifoDoesNotHangTheMonitor) {
    Layout l;
    const std::string p = l.tree + "/pipe", f = l.tree + "/f";
    Monitor m({"-n", "-b", l.bak, l.tree});
    ASSERT_TRUE(m.wait_watches(1));
    ASSERT_EQ(mkfifo(p.c_str(), 0644), 0);
    ASSERT_TRUE(m.wait_err("[I] Special files not copied\n"));
    write_file(f, "after the fifo\n");
    ASSERT_TRUE(m.wait_out(line("FSE_CLOSE_WRITABLE", f)));
    m.settle(500ms);
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, line("FSE_CREATE_FILE", p) + new_file_written(f));
    EXPECT_EQ(o.err, "[I] Special files not copied\n");
    EXPECT_EQ(listing(l.bak), std::vector<std::string>{fs::path(backup_of(l.bak, f)).filename().string()});
    EXPECT_EQ(read_file(backup_of(l.bak, f)), "after the fifo\n");
}

// A link planted in the tree must not make the monitor copy what it points to.
TEST(BackupSkip, LinkInTreeToOutsideFileIsNotFollowed) {
    Layout l;
    const std::string secret = l.top / "secret", lnk = l.tree + "/l";
    write_file(secret, "outside the tree\n");
    Monitor m({"-n", "-b", l.bak, l.tree});
    ASSERT_TRUE(m.wait_watches(1));
    ASSERT_EQ(symlink(secret.c_str(), lnk.c_str()), 0);
    ASSERT_TRUE(m.wait_err("[I] Symbolic links not copied\n"));
    m.settle(500ms);
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.out, line("FSE_CREATE_FILE", lnk));
    EXPECT_EQ(o.err, "[I] Symbolic links not copied\n");
    EXPECT_TRUE(listing(l.bak).empty());
}

// A link planted in the backup directory must not redirect the copy.
TEST(BackupFailure, LinkPlantedInBackupDirIsNotFollowed) {
    Layout l;
    const std::string f = l.tree + "/f", target = l.top / "target", dst = backup_of(l.bak, f);
    write_file(target, "must stay\n");
    ASSERT_EQ(symlink(target.c_str(), dst.c_str()), 0);
    Monitor m({"-n", "-b", l.bak, l.tree});
    ASSERT_TRUE(m.wait_watches(1));
    write_file(f, "would overwrite\n");
    ASSERT_TRUE(m.wait_out(line("FSE_CLOSE_WRITABLE", f)));
    m.settle(500ms);
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.out, new_file_written(f));
    EXPECT_EQ(o.err, repeat("[E] Error copying " + dst + "\n", 4));
    EXPECT_EQ(read_file(target), "must stay\n");
    EXPECT_TRUE(is_symlink(dst));
}

// A backup directory that does not exist is neither created nor a reason to
// stop; once it appears, copies land in it.
TEST(BackupFailure, MissingBackupDirFailsEveryCopyAndMonitoringGoesOn) {
    Layout l;
    const std::string missing = l.top / "missing", f = l.tree + "/f", g = l.tree + "/g";
    Monitor m({"-n", "-b", missing, l.tree});
    ASSERT_TRUE(m.wait_watches(1));
    write_file(f, "lost\n");
    ASSERT_TRUE(m.wait_out(line("FSE_CLOSE_WRITABLE", f)));
    m.settle(500ms);
    EXPECT_EQ(m.err(), repeat("[E] Error copying " + backup_of(missing, f) + "\n", 4));
    EXPECT_FALSE(fs::exists(missing));

    make_dirs(missing);
    write_file(g, "kept\n");
    ASSERT_TRUE(m.wait_out(line("FSE_CLOSE_WRITABLE", g)));
    m.settle(500ms);
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, new_file_written(f) + new_file_written(g));
    EXPECT_EQ(o.err, repeat("[E] Error copying " + backup_of(missing, f) + "\n", 4));
    EXPECT_EQ(listing(missing),
              std::vector<std::string>{fs::path(backup_of(missing, g)).filename().string()});
    EXPECT_EQ(read_file(backup_of(missing, g)), "kept\n");
}

// A destination longer than any buffer cut would allow: the copy fails
// naming the whole destination, and nothing is written under a shorter name.
TEST(BackupFailure, LongDestinationIsNeverCut) {
    Layout l;
    std::string dir = l.tree;
    for (int i = 0; i < 6; ++i) dir += "/" + std::string(200, static_cast<char>('a' + i));
    make_dirs(dir);
    const std::string f = dir + "/f", dst = backup_of(l.bak, f);
    ASSERT_GT(dst.size(), 1100u);
    Monitor m({"-n", "-b", l.bak, l.tree});
    ASSERT_TRUE(m.wait_watches(7));
    write_file(f, "deep\n");
    ASSERT_TRUE(m.wait_out(line("FSE_CLOSE_WRITABLE", f)));
    m.settle(500ms);
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.out, new_file_written(f));
    EXPECT_EQ(o.err, repeat("[E] Error copying " + dst + "\n", 4));
    EXPECT_TRUE(listing(l.bak).empty());
}
