// End-to-end tests of the bounds of the backup step: a copy only of what
// changed, holes kept, a size limit, a free-space reserve, the cause of a
// failed copy, a backup directory made again, and the monitor's own report
// never replaced by a backup.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "backup_helpers.h"
#include "monitor_helpers.h"
#include "report_lines.h"
#include "run.h"

using namespace e2e;

namespace {

struct Layout {
    TempDir top;
    std::string tree = top / "tree";
    std::string bk = top / "bk";
    explicit Layout(bool make_bk = true) {
        make_dirs(tree);
        if (make_bk) make_dirs(bk);
    }
    std::string backup_of(const std::string &path) const { return bk + "/" + escaped_backup_name(path); }
};

struct stat stat_of(const std::string &path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) st.st_ino = 0;
    return st;
}

// Bytes the files in dir take on their file system.
uint64_t allocated_in(const std::string &dir) {
    uint64_t bytes = 0;
    for (const std::string &n : names_in(dir))
        bytes += static_cast<uint64_t>(stat_of(dir + "/" + n).st_blocks) * 512;
    return bytes;
}

// A field of /proc/PID/io: the bytes the process read (rchar) or wrote.
uint64_t io_field(pid_t pid, const std::string &field) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    uint64_t value = 0;
    while (io >> key >> value)
        if (key == field + ":") return value;
    return UINT64_MAX;
}

bool touch(const std::string &path) { return utimensat(AT_FDCWD, path.c_str(), nullptr, 0) == 0; }

void read_whole(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<char> buf(1 << 20);
    while (in.read(buf.data(), static_cast<std::streamsize>(buf.size()))) {
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// A 16 GiB file with a few bytes of data: its backup keeps the holes, on a
// backup file system of 64 MiB, where a dense copy could never fit.

TEST(BackupBounds, ASparseFileKeepsItsHoles) {
    Layout l(false);
    SmallTmpfs fs(l.bk, 64 << 20);
    if (!fs.mounted()) GTEST_SKIP() << fs.why();
    const std::string s = l.tree + "/s";
    constexpr off_t size = 16LL << 30, at = 8LL << 30;
    Monitor m({"-n", "--backup-max=17G", "-b", l.bk, l.tree});
    ASSERT_TRUE(ready(m, 1));
    {
        const int fd = open(s.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, size), 0);
        ASSERT_EQ(pwrite(fd, "data", 4, at), 4);
        close(fd);
    }
    ASSERT_TRUE(touch(s));
    ASSERT_TRUE(m.wait_out(line("FSE_STAT_CHANGED", s)));
    ASSERT_TRUE(m.wait_idle(60s));
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.err, "");
    const struct stat st = stat_of(l.backup_of(s));
    EXPECT_EQ(st.st_size, size);
    EXPECT_LT(allocated_in(l.bk), 1u << 20) << "the backups take " << allocated_in(l.bk) << " bytes";
    char got[4] = {};
    const int fd = open(l.backup_of(s).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pread(fd, got, 4, at), 4);
    close(fd);
    EXPECT_EQ(std::string(got, 4), "data");
}

// ---------------------------------------------------------------------------
// Reads of an unchanged file copy nothing: its backup stays the same file,
// and the monitor reads none of its bytes again. A write copies it again.

class BackupUnchanged : public ::testing::TestWithParam<std::string> {};

// Waits on state, not on the monitor going idle: under fanotify, whatever
// happens on the filesystem wakes it.
bool wait_until(Monitor &m, const std::function<bool()> &done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        m.settle(std::chrono::milliseconds(5), std::chrono::milliseconds(20));
    }
    return true;
}

TEST_P(BackupUnchanged, ReadsOfAnUnchangedFileCopyNothing) {
    const std::string backend = GetParam();
    Layout l;
    if (backend == "fanotify")
        if (const std::string why = fanotify_refusal(l.top.path()); !why.empty()) GTEST_SKIP() << why;
    const std::string f = l.tree + "/f", backup = l.backup_of(f);
    tst::write_file(f, std::string(32 << 20, 'r'));
    Monitor m({"-n", "-B", backend, "-b", l.bk, l.tree});
    ASSERT_TRUE(monitor_ready(m, backend, 1));
    ASSERT_TRUE(touch(f));
    ASSERT_TRUE(wait_until(m, [&] { return stat_of(backup).st_size == 32 << 20; })) << m.err();
    const struct stat first = stat_of(backup);
    const uint64_t read_before = io_field(m.pid(), "rchar");

    for (int i = 0; i < 6; ++i) read_whole(f);
    // Each read's close is reported; a copy it made would have begun by then.
    ASSERT_TRUE(wait_until(m, [&] { return m.out().find("FSE_CLOSE\t") != std::string::npos; })) << m.out();
    m.settle();
    const uint64_t read_after = io_field(m.pid(), "rchar");
    const struct stat now = stat_of(backup);
    EXPECT_EQ(now.st_ino, first.st_ino) << "the backup was replaced";
    EXPECT_LT(read_after - read_before, 1u << 20)
        << "the monitor read " << read_after - read_before << " bytes";

    tst::write_file(f, "rewritten\n");
    EXPECT_TRUE(wait_until(m, [&] { return tst::read_file(backup) == "rewritten\n"; }))
        << "never copied again";
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.err, "");
}

INSTANTIATE_TEST_SUITE_P(Backends, BackupUnchanged, ::testing::Values("inotify", "fanotify"),
                         [](const ::testing::TestParamInfo<std::string> &i) { return i.param; });

// ---------------------------------------------------------------------------
// A file over the size limit is said once for each size it has, and not
// copied.

TEST(BackupBounds, AFileOverTheLimitIsSaidOncePerSize) {
    Layout l;
    const std::string f = l.tree + "/big";
    Monitor m({"-n", "--backup-max=1M", "-b", l.bk, l.tree});
    ASSERT_TRUE(ready(m, 1));
    tst::write_file(f, std::string(2 << 20, 'b'));
    ASSERT_TRUE(m.wait_out(line("FSE_CLOSE_WRITABLE", f)));
    ASSERT_TRUE(m.wait_idle());
    const std::string said = "[I] Not copied, larger than the backup size limit: " + f +
                             " is 2097152 bytes, the limit 1048576 (--backup-max)\n";
    EXPECT_EQ(m.err(), said);
    read_whole(f);
    read_whole(f);
    ASSERT_TRUE(m.wait_out(line("FSE_CLOSE", f)));
    ASSERT_TRUE(m.wait_idle());
    EXPECT_EQ(m.err(), said) << "said again for the same size";

    // Its contents changed at the same size: not said again. Another size
    // is; one under the limit is copied.
    {
        const int fd = open(f.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, "x", 1, 100), 1);
        close(fd);
    }
    ASSERT_TRUE(m.wait_out(line("FSE_CLOSE", f) + appended_lines(f)));
    ASSERT_TRUE(m.wait_idle());
    ASSERT_EQ(truncate(f.c_str(), 3 << 20), 0);
    ASSERT_TRUE(m.wait_out(line("FSE_CONTENT_MODIFIED", f)));
    ASSERT_TRUE(m.wait_idle());
    ASSERT_EQ(truncate(f.c_str(), 1000), 0);
    ASSERT_TRUE(touch(f));
    ASSERT_TRUE(m.wait_out(line("FSE_STAT_CHANGED", f)));
    ASSERT_TRUE(m.wait_idle());
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.err, said + "[I] Not copied, larger than the backup size limit: " + f +
                         " is 3145728 bytes, the limit 1048576 (--backup-max)\n");
    EXPECT_EQ(stat_of(l.backup_of(f)).st_size, 1000);
}

// ---------------------------------------------------------------------------
// The reserve: a copy that would leave less free than the reserve is not
// made; while the file system is below it, the step pauses, and says so once
// as it pauses and once as it goes on.

namespace {

// The line of the pause, up to its figures.
const std::string paused = "[I] Backups paused: the backup file system has ";
const std::string resumed = "[I] Backups resumed: the backup file system has ";
const std::string too_big = "[I] Not copied, the backup file system would keep less than its reserve: ";

}  // namespace

TEST(BackupBounds, TheReserveIsKeptAndSaid) {
    Layout l(false);
    SmallTmpfs fs(l.bk, 2 << 20);
    if (!fs.mounted()) GTEST_SKIP() << fs.why();
    Monitor m({"-n", "--backup-reserve=1M", "-b", l.bk, l.tree});
    ASSERT_TRUE(ready(m, 1));
    const std::string a = l.tree + "/a", b = l.tree + "/b", c = l.tree + "/c", pad = l.bk + "/pad";
    tst::write_file(a, std::string(300 << 10, 'a'));
    ASSERT_TRUE(m.wait_out(line("FSE_CLOSE_WRITABLE", a)));
    ASSERT_TRUE(m.wait_idle());
    EXPECT_EQ(stat_of(l.backup_of(a)).st_size, 300 << 10);
    EXPECT_EQ(m.err(), "");

    // 900 KiB would leave less than 1 MiB of the 1.7 MiB free: said once
    // for its events, not made.
    tst::write_file(b, std::string(900 << 10, 'b'));
    ASSERT_TRUE(m.wait_out(line("FSE_CLOSE_WRITABLE", b)));
    ASSERT_TRUE(m.wait_idle());
    EXPECT_EQ(count(m.err(), too_big + b + " is 921600 bytes, "), 1u) << m.err();
    EXPECT_NE(stat_of(l.backup_of(b)).st_size, 900 << 10);

    // Filled by someone else below the reserve: paused, nothing copied.
    tst::write_file(pad, std::string(800 << 10, 'p'));
    tst::write_file(c, "small\n");
    ASSERT_TRUE(m.wait_out(line("FSE_CLOSE_WRITABLE", c)));
    ASSERT_TRUE(m.wait_idle());
    EXPECT_NE(tst::read_file(l.backup_of(c)), "small\n");
    ASSERT_EQ(unlink(pad.c_str()), 0);
    ASSERT_TRUE(touch(c));
    ASSERT_TRUE(m.wait_out(line("FSE_STAT_CHANGED", c)));
    ASSERT_TRUE(m.wait_idle());
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(tst::read_file(l.backup_of(c)), "small\n");
    // b may have been seen at a size it had while it was being written too
    // (once for each size): those lines come first, then one pause and one
    // resumption.
    std::vector<std::string> said;
    for (const std::string &text : lines(o.err))
        if (text.rfind(too_big + b + " is ", 0) != 0) said.push_back(text);
    ASSERT_EQ(said.size(), 2u) << o.err;
    EXPECT_EQ(said[0].rfind(paused, 0), 0u) << said[0];
    EXPECT_NE(said[0].find("less than the reserve of 1048576 (--backup-reserve)"), std::string::npos)
        << said[0];
    EXPECT_EQ(said[1].rfind(resumed, 0), 0u) << said[1];
}

// ---------------------------------------------------------------------------
// A failed copy says why.

TEST(BackupBounds, AFailedCopySaysItsCause) {
    Layout l(false);
    SmallTmpfs fs(l.bk, 1 << 20);
    if (!fs.mounted()) GTEST_SKIP() << fs.why();
    ASSERT_EQ(mount(nullptr, l.bk.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << strerror(errno);
    const std::string f = l.tree + "/f";
    tst::write_file(f, "x\n");
    Monitor m({"-n", "-b", l.bk, l.tree});
    ASSERT_TRUE(ready(m, 1));
    ASSERT_TRUE(touch(f));
    ASSERT_TRUE(m.wait_out(line("FSE_STAT_CHANGED", f)));
    ASSERT_TRUE(m.wait_idle());
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.err, "[E] Error copying " + l.backup_of(f) + ": creating the copy: Read-only file system\n");
}

// ---------------------------------------------------------------------------
// A backup directory removed and made again where it was gets the copies
// again, its earlier backups copied anew at their next event; once made
// again, that is said once.

TEST(BackupBounds, ABackupDirectoryMadeAgainGetsCopies) {
    Layout l;
    const std::string f = l.tree + "/f", g = l.tree + "/g";
    tst::write_file(f, "first\n");
    Monitor m({"-n", "-b", l.bk, l.tree});
    ASSERT_TRUE(ready(m, 1));
    ASSERT_TRUE(touch(f));
    ASSERT_TRUE(m.wait_out(line("FSE_STAT_CHANGED", f)));
    ASSERT_TRUE(m.wait_idle());
    ASSERT_EQ(tst::read_file(l.backup_of(f)), "first\n");

    std::filesystem::remove_all(l.bk);
    make_dirs(l.bk);
    tst::write_file(g, "second\n");
    ASSERT_TRUE(m.wait_out(line("FSE_CLOSE_WRITABLE", g)));
    ASSERT_TRUE(m.wait_idle());
    ASSERT_TRUE(touch(f));
    ASSERT_TRUE(m.wait_out(line("FSE_STAT_CHANGED", f) + new_file_lines(g) + line("FSE_STAT_CHANGED", f)));
    ASSERT_TRUE(m.wait_idle());
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.err, "[I] The backup directory was made again; copies go into it: " + l.bk + "\n");
    EXPECT_EQ(tst::read_file(l.backup_of(g)), "second\n");
    EXPECT_EQ(tst::read_file(l.backup_of(f)), "first\n");
}

// Removed and not made again: said once, each copy fails with its cause.
TEST(BackupBounds, ARemovedBackupDirectoryIsSaid) {
    Layout l;
    const std::string f = l.tree + "/f";
    tst::write_file(f, "x\n");
    Monitor m({"-n", "-b", l.bk, l.tree});
    ASSERT_TRUE(ready(m, 1));
    ASSERT_EQ(rmdir(l.bk.c_str()), 0);
    ASSERT_TRUE(touch(f));
    ASSERT_TRUE(m.wait_out(line("FSE_STAT_CHANGED", f)));
    ASSERT_TRUE(m.wait_idle());
    tst::write_file(f, "y\n");
    ASSERT_TRUE(m.wait_out(line("FSE_CLOSE_WRITABLE", f)));
    ASSERT_TRUE(m.wait_idle());
    const Outcome o = m.stop(SIGINT);
    const std::string failed =
        "[E] Error copying " + l.backup_of(f) + ": opening the backup directory: No such file or directory\n";
    // Said once; then the copy of each event fails.
    std::string failures;
    for (size_t i = 0; i < lines(o.out).size(); ++i) failures += failed;
    EXPECT_EQ(o.err, "[I] The backup directory was removed; copies go on once it is made again: " + l.bk +
                         "\n" + failures);
}

// ---------------------------------------------------------------------------
// The monitor's report, moved into the backup directory under the name of a
// backup, is never replaced by that backup.

TEST(BackupBounds, TheReportIsNeverReplacedByABackup) {
    Layout l;
    const std::string out = l.top / "out", report = out + "/report.json", f = l.tree + "/report.json";
    make_dirs(out);
    tst::write_file(f, "{\"forged\": true}\n");
    Monitor m({"-n", "-J", "-o", report, "-b", l.bk, l.tree});
    ASSERT_TRUE(ready(m, 1));
    const std::string moved = l.backup_of(f);
    ASSERT_EQ(rename(report.c_str(), moved.c_str()), 0);
    ASSERT_TRUE(touch(f));
    ASSERT_TRUE(m.wait_idle());
    const std::string said =
        "[E] Error copying " + moved + ": renaming the copy: the backup's name is the monitor's own output\n";
    ASSERT_TRUE(m.wait_err(said)) << m.err();
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.err, said);
    const std::string kept = tst::read_file(moved);
    EXPECT_EQ(kept.find("forged"), std::string::npos) << kept;
    EXPECT_NE(kept.find("FSE_STAT_CHANGED"), std::string::npos) << kept;
}

// The report in the backup directory, under the name
// the backup of ./report.json would take, in a run without a path. The copy
// step refuses to replace it; a command line that refuses such a run at its
// start keeps the report as well.
TEST(BackupBounds, AReportWhereABackupWouldGoIsKept) {
    Layout l;
    tst::write_file(l.tree + "/report.json", "{\"forged\": true}\n");
    const std::string report = l.bk + "/report.json";
    Monitor m({"-n", "-J", "-b", l.bk, "-o", report}, l.tree);
    if (!m.wait_watches(1, std::chrono::seconds(5))) {
        const Outcome o = m.stop(SIGINT);
        EXPECT_EQ(o.status, 1) << "neither ran nor refused: " << o.err;
        EXPECT_EQ(tst::read_file(report).find("forged"), std::string::npos);
        return;
    }
    ASSERT_TRUE(touch(l.tree + "/report.json"));
    const std::string said = "[E] Error copying " + report +
                             ": renaming the copy: the backup's name is the monitor's own output\n";
    ASSERT_TRUE(m.wait_err(said)) << m.err();
    ASSERT_TRUE(m.wait_idle());
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.err, said);
    const std::string kept = tst::read_file(report);
    EXPECT_EQ(kept.find("forged"), std::string::npos) << kept;
    EXPECT_NE(kept.find("FSE_STAT_CHANGED"), std::string::npos) << kept;
}
