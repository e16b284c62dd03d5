// The file and process helpers: is_directory, the copy of one file, and the
// command name of a process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "common/fd.h"
#include "files.h"
#include "interface_extras.h"
#include "own_output.h"
#include "temp_dir.h"
#include "util.h"

namespace {

namespace fs = std::filesystem;

using tst::ChildProcess;
using tst::read_file;
using tst::TempDir;
using tst::write_file;

// Uses lstat, so a link yields its own mode and not its target's. The mask 07777 keeps the set-id
// and sticky bits, so a copy that wrongly kept 04755 shows as 04755 and not as 0755. A failed
// lstat gives 0, which also differs from every mode expected below.
mode_t mode_of(const std::string &path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// A dangling link counts as existing, which fs::exists would deny: the tests use this to show that
// nothing at all, not even a link, stands under a name. Any lstat error reads as absence.
bool exists_nofollow(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// ---------------------------------------------------------------- is_directory

TEST(IsDirectory, EveryKindOfPath) {
    TempDir t;
    ASSERT_EQ(mkdir((t / "d").c_str(), 0755), 0);
    write_file(t / "f", "x");
    ASSERT_EQ(symlink((t / "d").c_str(), (t / "link_to_dir").c_str()), 0);
    ASSERT_EQ(symlink((t / "f").c_str(), (t / "link_to_file").c_str()), 0);
    // The target is not created, so following the link fails although the link itself exists.
    ASSERT_EQ(symlink((t / "missing").c_str(), (t / "dangling").c_str()), 0);
    ASSERT_EQ(mkfifo((t / "fifo").c_str(), 0644), 0);

    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sock_path = t / "sock";
    // Strictly less, because the copy below takes size() + 1 bytes: the path and its terminating
    // zero must both fit in sun_path.
    ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
    memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
    // Binding is what creates the socket's entry in the directory; nothing has to listen on it for
    // the type check.
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);

    // A std::string cannot hold a null pointer, so the null flag asks the loop to pass nullptr and
    // ignore the path. That keeps the null row apart from the empty path.
    const struct {
        const char *what;
        std::string path;
        bool null;
        bool expected;
    } cases[] = {
        {"null", "", true, false},
        {"empty", "", false, false},
        {"missing", t / "missing", false, false},
        {"root", "/", false, true},
        {"directory", t / "d", false, true},
        {"directory with trailing slash", t / "d/", false, true},
        {"link to a directory", t / "link_to_dir", false, true},
        {"regular file", t / "f", false, false},
        {"link to a file", t / "link_to_file", false, false},
        {"dangling link", t / "dangling", false, false},
        {"character device", "/dev/null", false, false},
        {"FIFO", t / "fifo", false, false},
        {"socket", sock_path, false, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(is_directory(c.null ? nullptr : c.path.c_str()), c.expected) << c.what;
    close(sock);
}

// ---------------------------------------------------------------- copying

TEST(CopyFile, TruncatesALongerDestinationWhichKeepsItsMode) {
    TempDir t;
    write_file(t / "src", "short", 0755);
    write_file(t / "dst", "a much longer previous content", 0600);
    // The new contents are shorter on purpose: written over the old ones without truncation, they
    // would leave "shorth longer previous content". The source's 0755 must not reach a file that
    // already exists.
    EXPECT_TRUE(copy_file((t / "src").c_str(), (t / "dst").c_str()));
    EXPECT_EQ(read_file(t / "dst"), "short");
    EXPECT_EQ(mode_of(t / "dst"), 0600u);
}

// Set-id and sticky bits are never copied: a root monitor must not leave a
// privileged executable in the backup directory.
TEST(CopyFile, NewCopyGetsTheSourceModeThroughTheUmask) {
    // The expected mode is src & 0777 & ~mask. For 04755 under 022 the set-id bit goes first,
    // leaving 0755, and the umask then takes nothing more; for 0755 under 077 the result is 0700.
    const struct {
        mode_t src;
        mode_t mask;
        mode_t expected;
    } cases[] = {
        {0777, 022, 0755},  {0640, 0, 0640},  {0755, 077, 0700}, {0600, 022, 0600},
        {04755, 022, 0755}, {02750, 0, 0750}, {01777, 0, 0777},
    };
    for (const auto &c : cases) {
        // A fresh directory for each case, since a destination left by the case before would keep
        // its mode and hide the one under test.
        TempDir t;
        write_file(t / "src", "data", c.src);
        // The umask belongs to the whole process, so it is changed only around the copy and put
        // back before any check can fail. The source is written before the change and has its mode
        // by then.
        const mode_t saved = umask(c.mask);
        const bool ok = copy_file((t / "src").c_str(), (t / "dst").c_str());
        umask(saved);
        EXPECT_TRUE(ok);
        EXPECT_EQ(mode_of(t / "dst"), c.expected) << std::oct << "src " << c.src << " umask " << c.mask;
    }
}

TEST(CopyFile, EmptySourceCreatesOrTruncates) {
    TempDir t;
    write_file(t / "empty", "");
    // Starts at a value the copy cannot produce from an empty file, so the 0 checked below proves
    // that the count was stored.
    unsigned reads = 99;
    EXPECT_EQ(copy_regular_file((t / "empty").c_str(), (t / "new").c_str(), &reads), CopyResult::ok);
    EXPECT_EQ(reads, 0u);
    ASSERT_TRUE(exists_nofollow(t / "new"));
    EXPECT_EQ(read_file(t / "new"), "");

    // The second half gives the empty source an existing destination: with no byte to write, only
    // truncation can remove "previous".
    write_file(t / "old", "previous");
    EXPECT_TRUE(copy_file((t / "empty").c_str(), (t / "old").c_str()));
    EXPECT_EQ(read_file(t / "old"), "");
}

TEST(CopyFile, LargeFileArrivesWhole) {
    TempDir t;
    std::string big(300000, '\0');
    // The shift changes the pattern from one 256-byte block to the next: byte 0 is 0, byte 256 is
    // 1. The sequence repeats only after 65536 bytes, so a smaller block that is lost, doubled or
    // swapped makes the comparison fail.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) ^ (i >> 8));
    write_file(t / "big", big);
    unsigned reads = 0;
    EXPECT_EQ(copy_regular_file((t / "big").c_str(), (t / "copy").c_str(), &reads), CopyResult::ok);
    // More than one read shows that the file really went through the copy loop more than once, so
    // the joins between chunks are tested too.
    EXPECT_GT(reads, 1u);
    // Compared inside EXPECT_TRUE so that a failure does not print two strings of 300000 bytes.
    EXPECT_TRUE(read_file(t / "copy") == big);
}

TEST(CopyFile, MissingSourcePrintsTheOpenLine) {
    TempDir t;
    testing::internal::CaptureStderr();
    const CopyResult r = copy_regular_file((t / "missing").c_str(), (t / "dst").c_str());
    // Both entry points run under one capture, and each prints the line once, hence the two equal
    // lines expected below.
    const bool ok = copy_file((t / "missing").c_str(), (t / "dst").c_str());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, CopyResult::source_failed);
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, "open: No such file or directory\nopen: No such file or directory\n");
    EXPECT_FALSE(exists_nofollow(t / "dst"));
}

TEST(CopyFile, MissingDestinationDirectoryIsSilent) {
    TempDir t;
    write_file(t / "src", "data");
    testing::internal::CaptureStderr();
    // Unlike a missing source, a destination that cannot be opened is reported by the result
    // alone; the caller has to print anything the user should see.
    const CopyResult r = copy_regular_file((t / "src").c_str(), (t / "nodir/dst").c_str());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r, CopyResult::dest_failed);
    EXPECT_EQ(err, "");
    EXPECT_FALSE(copy_file((t / "src").c_str(), (t / "nodir/dst").c_str()));
}

// Whatever is planted under the destination name, nothing is written through
// it and nothing blocks.
TEST(CopyFile, PlantedDestinationIsRefused) {
    TempDir t;
    write_file(t / "src", "attacker data");
    write_file(t / "target", "precious", 0644);
    ASSERT_EQ(symlink((t / "target").c_str(), (t / "link").c_str()), 0);
    ASSERT_EQ(symlink((t / "would_be_created").c_str(), (t / "dangling").c_str()), 0);
    ASSERT_EQ(mkfifo((t / "fifo").c_str(), 0644), 0);
    ASSERT_EQ(mkdir((t / "dir").c_str(), 0755), 0);

    // Each name would do harm in its own way if simply opened for writing: the link would
    // overwrite its target, the dangling link would create one, and the FIFO, having no reader,
    // would block the test.
    for (const char *dst : {"link", "dangling", "fifo", "dir"}) {
        testing::internal::CaptureStderr();
        const CopyResult r = copy_regular_file((t / "src").c_str(), (t / dst).c_str());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << dst;
        EXPECT_EQ(r, CopyResult::dest_failed) << dst;
    }
    EXPECT_EQ(read_file(t / "target"), "precious");
    EXPECT_FALSE(exists_nofollow(t / "would_be_created"));
    // Refusing must also leave the entry as it was: the link is neither removed nor replaced by a
    // regular file.
    EXPECT_TRUE(fs::is_symlink(t / "link"));
}

// A FIFO without a writer, an endless device or a directory: nothing is read
// and the call returns at once (a blocking open would hang the test).
TEST(CopyFile, SpecialSourceIsNotCopied) {
    TempDir t;
    ASSERT_EQ(mkfifo((t / "fifo").c_str(), 0644), 0);
    ASSERT_EQ(mkdir((t / "dir").c_str(), 0755), 0);
    // Reading /dev/zero has no end, so a copy that trusted end of file would not return. The
    // destination is checked on each turn, because it must not even be created empty for a source
    // that is refused.
    for (const std::string &src : {t / "fifo", std::string("/dev/zero"), t / "dir"}) {
        testing::internal::CaptureStderr();
        const CopyResult r = copy_regular_file(src.c_str(), (t / "dst").c_str());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << src;
        EXPECT_EQ(r, CopyResult::special) << src;
        EXPECT_FALSE(exists_nofollow(t / "dst")) << src;
    }
    EXPECT_FALSE(copy_file((t / "fifo").c_str(), (t / "dst").c_str()));
}

TEST(CopyFile, SymlinkSourceIsNotFollowed) {
    TempDir t;
    write_file(t / "outside", "secret");
    // The target is a readable regular file, so the refusal can come only from the link itself.
    // The result is a value of its own, symlink, and not source_failed.
    ASSERT_EQ(symlink((t / "outside").c_str(), (t / "link").c_str()), 0);
    testing::internal::CaptureStderr();
    const CopyResult r = copy_regular_file((t / "link").c_str(), (t / "dst").c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(r, CopyResult::symlink);
    EXPECT_FALSE(exists_nofollow(t / "dst"));
    EXPECT_FALSE(copy_file((t / "link").c_str(), (t / "dst").c_str()));
}

// ---------------------------------------------------------------- copying into a directory

// Reaches, opens and copies src (relative to t) into t/bk under name.
CopyResult copy_in(const TempDir &t, const std::string &src, const std::string &name,
                   const volatile sig_atomic_t *running = nullptr) {
    // The steps run in a fixed order: reach finds the source and its type, open makes it readable,
    // and only then is it copied. Each runs only if the one before returned ok, so the result is
    // that of the first step that failed. O_PATH descriptors are enough to name the two
    // directories.
    UniqueFd top(open(t.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    UniqueFd bk(open((t / "bk").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    CopySource in;
    CopyResult r = reach_copy_source(top.get(), src, true, in);
    if (r == CopyResult::ok) r = open_copy_source(in);
    if (r == CopyResult::ok) r = copy_into_dir(in, bk.get(), name, "%tmp-", nullptr, running);
    return r;
}

// Directory order is unspecified, so the names are sorted to compare with a fixed list. Entries of
// any type are listed, so a temporary file left behind by a copy would show up.
std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// The copy takes the source's permission bits exactly, whatever the umask
// and whatever the backup it replaces had, but never a set-id or sticky bit.
TEST(CopyIntoDir, ReplacesWithTheSourceModeOfNow) {
    // Each old mode differs from the expected one, so a mode kept from the replaced backup is
    // caught. The row 04755 over 0600 must give 0755, with neither the old bits nor the set-id
    // bit.
    const struct {
        mode_t src, old;
        mode_t expected;
    } cases[] = {{0640, 0644, 0640}, {0600, 0666, 0600}, {04755, 0600, 0755}, {01777, 0644, 0777}};
    for (const auto &c : cases) {
        TempDir t;
        ASSERT_EQ(mkdir((t / "bk").c_str(), 0755), 0);
        write_file(t / "src", "new contents", c.src);
        write_file(t / "bk/name", "an older, longer backup", c.old);
        // A umask of 077 would cut 0640 down to 0600 if the mode were left to file creation; the
        // copy has to set it explicitly. It is restored before the checks.
        const mode_t saved = umask(077);
        const CopyResult r = copy_in(t, "src", "name");
        umask(saved);
        EXPECT_EQ(r, CopyResult::ok);
        EXPECT_EQ(read_file(t / "bk/name"), "new contents");
        EXPECT_EQ(mode_of(t / "bk/name"), c.expected) << std::oct << c.src;
        EXPECT_EQ(names_in(t / "bk"), std::vector<std::string>{"name"});
    }
}

// A copy cut short leaves the last good backup and no trace of itself.
TEST(CopyIntoDir, AStoppedCopyKeepsTheLastGoodBackup) {
    TempDir t;
    ASSERT_EQ(mkdir((t / "bk").c_str(), 0755), 0);
    write_file(t / "src", std::string(300000, 'n'));
    write_file(t / "bk/name", "last good");
    // The flag is already 0 when the copy begins, so the stop does not depend on timing. A null
    // pointer, the default of copy_in, passes no flag at all.
    const volatile sig_atomic_t stopped = 0;
    EXPECT_EQ(copy_in(t, "src", "name", &stopped), CopyResult::stopped);
    EXPECT_EQ(read_file(t / "bk/name"), "last good");
    EXPECT_EQ(names_in(t / "bk"), std::vector<std::string>{"name"});
}

// The copy ends at the size the source had when it was reached.
TEST(CopyIntoDir, ReadsNoMoreThanTheSizeWhenReached) {
    TempDir t;
    ASSERT_EQ(mkdir((t / "bk").c_str(), 0755), 0);
    write_file(t / "src", "12345");
    // The steps of copy_in are written out here, because the source has to grow between being
    // reached and being opened.
    UniqueFd top(open(t.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    UniqueFd bk(open((t / "bk").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    CopySource in;
    ASSERT_EQ(reach_copy_source(top.get(), "src", true, in), CopyResult::ok);
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // it, so the source holds 200005 bytes before it is opened, while the size seen on reaching it
    // was 5.
    std::ofstream(t / "src", std::ios::app) << std::string(200000, 'g');
    ASSERT_EQ(open_copy_source(in), CopyResult::ok);
    EXPECT_EQ(copy_into_dir(in, bk.get(), "name", "%tmp-"), CopyResult::ok);
    EXPECT_EQ(read_file(t / "bk/name"), "12345");
}

// Whatever stands under the name: a hard link and a file of anyone's are
// replaced, never written into; a link, a FIFO or a directory is refused and
// stays. Nothing is left beside them.
TEST(CopyIntoDir, NothingPlantedIsWrittenThrough) {
    TempDir t;
    ASSERT_EQ(mkdir((t / "bk").c_str(), 0755), 0);
    write_file(t / "src", "secret", 0600);
    write_file(t / "outside", "untouched", 0666);
    // Both names share one inode, so truncating or writing the backup in place would change the
    // outside file too. Replacing the directory entry leaves that inode alone.
    ASSERT_EQ(link((t / "outside").c_str(), (t / "bk/hardlink").c_str()), 0);
    ASSERT_EQ(symlink((t / "outside").c_str(), (t / "bk/symlink").c_str()), 0);
    ASSERT_EQ(mkfifo((t / "bk/fifo").c_str(), 0666), 0);
    ASSERT_EQ(mkdir((t / "bk/dir").c_str(), 0755), 0);

    EXPECT_EQ(copy_in(t, "src", "hardlink"), CopyResult::ok);
    EXPECT_EQ(read_file(t / "outside"), "untouched");
    EXPECT_EQ(read_file(t / "bk/hardlink"), "secret");
    // The outside file was written with 0666; 0600 shows that the name now belongs to a new file
    // with the source's mode.
    EXPECT_EQ(mode_of(t / "bk/hardlink"), 0600u);
    for (const char *name : {"symlink", "fifo", "dir"})
        EXPECT_EQ(copy_in(t, "src", name), CopyResult::dest_failed);
    EXPECT_TRUE(fs::is_symlink(t / "bk/symlink"));
    EXPECT_TRUE(fs::is_fifo(t / "bk/fifo"));
    EXPECT_TRUE(fs::is_directory(t / "bk/dir"));
    EXPECT_EQ(read_file(t / "outside"), "untouched");
    // Exactly the four entries made above, in sorted order: neither the successful copy nor the
    // three refused ones left a temporary file.
    EXPECT_EQ(names_in(t / "bk"), (std::vector<std::string>{"dir", "fifo", "hardlink", "symlink"}));
}

// The type is known before anything is opened: a FIFO gets no reader (a
// writer that would need one is refused), a link on the way is a link, and
// neither is opened.
TEST(ReachCopySource, LooksBeforeItOpens) {
    TempDir t;
    ASSERT_EQ(mkdir((t / "d").c_str(), 0755), 0);
    write_file(t / "d/f", "x");
    ASSERT_EQ(symlink("d", (t / "via").c_str()), 0);
    ASSERT_EQ(mkfifo((t / "fifo").c_str(), 0644), 0);
    UniqueFd top(open(t.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));

    CopySource fifo;
    EXPECT_EQ(reach_copy_source(top.get(), "fifo", true, fifo), CopyResult::special);
    // The file status is filled in even when the source is refused, so a caller can tell which
    // special type it met.
    EXPECT_TRUE(S_ISFIFO(fifo.st.st_mode));
    // Opening a FIFO for writing without blocking fails with ENXIO when nobody has it open for
    // reading. The object fifo is still alive here, so a read descriptor it held would make this
    // open succeed.
    EXPECT_LT(open((t / "fifo").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC), 0);
    EXPECT_EQ(errno, ENXIO) << "the FIFO has a reader";

    // The link is tried both as a step on the way (via/f) and as the last component (via). The
    // first must be refused although the file behind it is the same regular file that d/f reaches.
    const struct {
        const char *path;
        CopyResult r;
    } cases[] = {{"d/f", CopyResult::ok},
                 {"via/f", CopyResult::symlink},
                 {"via", CopyResult::symlink},
                 {"d", CopyResult::special}};
    for (const auto &c : cases) {
        CopySource src;
        EXPECT_EQ(reach_copy_source(top.get(), c.path, true, src), c.r) << c.path;
        // Empty even in the row that succeeds: after reaching a source, open_copy_source must
        // still be called before it can be read.
        EXPECT_FALSE(src.fd) << c.path;
    }
    testing::internal::CaptureStderr();
    CopySource missing;
    EXPECT_EQ(reach_copy_source(top.get(), "missing", true, missing), CopyResult::source_failed);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "open: No such file or directory\n");
}

// ---------------------------------------------------------------- get_proc_name

std::string own_comm() {
    // The kernel ends the name with a newline that is not part of it. Only that one character is
    // dropped.
    std::string s = read_file("/proc/self/comm");
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// qemu-user answers a process's reads of its own /proc/PID/stat itself, with
// the emulated program's name, while /proc/self/comm names the emulator:
// there a process cannot find its own name as the kernel has it.
bool own_stat_rewritten() {
    // The name stands between the first "(" and the last ")", since it may hold parentheses
    // itself: from "12 (a (b) c) S 1" this takes "a (b) c". A line without them counts as
    // rewritten, so the tests skip instead of failing.
    const std::string stat = read_file("/proc/self/stat");
    const size_t open = stat.find('('), close = stat.rfind(')');
    return open == std::string::npos || close == std::string::npos ||
           stat.substr(open + 1, close - open - 1) != own_comm();
}

// A macro and not a function, because GTEST_SKIP returns from the function it stands in: inside a
// helper it would leave only the helper, and the test would run on.
#define SKIP_IF_OWN_STAT_REWRITTEN() \
    if (own_stat_rewritten()) GTEST_SKIP() << "/proc/self/stat is rewritten (qemu-user?)"

TEST(ProcName, OwnProcessWithItsParent) {
    SKIP_IF_OWN_STAT_REWRITTEN();
    // No process has a negative parent, so -77 left in place would show that nothing was stored.
    int ppid = -77;
    const char *name = get_proc_name(getpid(), &ppid);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::string(name), own_comm());
    EXPECT_EQ(ppid, getppid());
}

TEST(ProcName, NullPpidStoresNothing) {
    SKIP_IF_OWN_STAT_REWRITTEN();
    const char *name = get_proc_name(getpid(), nullptr);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::string(name), own_comm());
}

TEST(ProcName, MissingProcessGivesNullAndLeavesPpid) {
    // The same variable goes through both failing calls without being reset: a failure must leave
    // the caller's value alone, for a number too large as for a negative one.
    int ppid = -77;
    EXPECT_EQ(get_proc_name(99999999, &ppid), nullptr);  // above any pid_max
    EXPECT_EQ(ppid, -77);
    EXPECT_EQ(get_proc_name(-5, &ppid), nullptr);
    EXPECT_EQ(ppid, -77);
}

// The kernel ends the name at the last ")" of the line: a name that holds
// ")" (or a whole forged "state ppid" tail) comes back whole, and the parent
// is still read from the real fields.
TEST(ProcName, NameWithParentheses) {
    // For "x) S 9" the line reads "PID (x) S 9) S PPID". A parser that stopped at the first ")"
    // would return "x" and take 9 for the parent.
    for (const char *n : {"x) S 9", ")", "(a)", "a (b) c", "x)"}) {
        ChildProcess child(n);
        int ppid = -77;
        const char *name = get_proc_name(child.pid(), &ppid);
        ASSERT_NE(name, nullptr) << n;
        EXPECT_STREQ(name, n);
        // The parent is this test process, which started the child, so the true value is known
        // without parsing anything.
        EXPECT_EQ(ppid, getpid()) << n;
    }
}

TEST(ProcName, SameBufferOnEveryCall) {
    SKIP_IF_OWN_STAT_REWRITTEN();
    ChildProcess child("trawlet-probe");
    const char *first = get_proc_name(getpid(), nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(std::string(first), own_comm());
    const char *second = get_proc_name(child.pid(), nullptr);
    // Both are const char pointers, so EXPECT_EQ compares the addresses, not the text. The result
    // is one shared buffer: the first pointer now shows the child's name, and a caller who needs a
    // name beyond the next call must copy it.
    EXPECT_EQ(second, first);
    EXPECT_STREQ(first, "trawlet-probe");
}

}  // namespace

// ---------------------------------------------------------------- a copy in slices

namespace {

// A directory with its backup folder and a descriptor of each, for the sliced copies. The TempDir
// is declared first, so it is built before the descriptors and destroyed after they are closed.
struct SliceSite {
    TempDir t;
    UniqueFd top, bk;
    SliceSite() {
        // Must come before the folder is opened, or bk would stay without a valid descriptor.
        mkdir((t / "bk").c_str(), 0755);
        top.reset(open(t.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        bk.reset(open((t / "bk").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    // Takes the source through both steps, so that a job can read from it at once. If reaching
    // fails, && leaves it unopened.
    bool reach(const std::string &src, CopySource &in) const {
        return reach_copy_source(top.get(), src, true, in) == CopyResult::ok &&
               open_copy_source(in) == CopyResult::ok;
    }
};

}  // namespace

// Slices of any budget make the same copy, with the source's holes kept as
// holes, and the copy's name appears only once it is whole.
TEST(CopyJob, SlicesMakeTheWholeCopyWithItsHoles) {
    for (const uint64_t budget : {uint64_t{7}, uint64_t{4096}, uint64_t{100000}, UINT64_MAX}) {
        SCOPED_TRACE(budget);
        SliceSite s;
        const std::string src = s.t / "src";
        {
            // The inner scope closes the writer before the source is reached. Only 10 bytes are
            // written, at 0 and at 4 MiB; the rest of the 16 MiB is hole.
            UniqueFd fd(open(src.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
            ASSERT_TRUE(fd);
            ASSERT_EQ(pwrite(fd.get(), "head", 4, 0), 4);
            ASSERT_EQ(pwrite(fd.get(), "middle", 6, 4 << 20), 6);
            ASSERT_EQ(ftruncate(fd.get(), 16 << 20), 0);  // a hole at the end too
        }
        CopySource in;
        ASSERT_TRUE(s.reach("src", in));
        CopyJob job(s.bk.get(), "%tmp-");
        ASSERT_TRUE(job.opened());
        unsigned slices = 0;
        // The cap turns a job that makes no progress into a failure instead of a hang. It also
        // demands that holes be skipped: working through 16 MiB at 7 bytes a slice would take
        // about 2.4 million slices, and done() would still be false at 20000.
        while (!job.done() && slices < 20000) {
            ASSERT_EQ(job.slice(in, budget), CopyResult::ok);
            ++slices;
            // Checked after the last slice too: even a job that is done has not given the copy its
            // name, which is left to finish().
            EXPECT_FALSE(fs::exists(s.t / "bk/name"));
        }
        ASSERT_TRUE(job.done());
        ASSERT_EQ(job.finish(in, "name"), CopyResult::ok);
        struct stat st {};
        ASSERT_EQ(stat((s.t / "bk/name").c_str(), &st), 0);
        EXPECT_EQ(st.st_size, 16 << 20);
        // st_blocks counts units of 512 bytes. Written in full, the copy would occupy 16 MiB; the
        // limit of 256 KiB leaves room for the few blocks that hold data, whatever their size on
        // this file system.
        EXPECT_LT(st.st_blocks * 512, 1 << 18) << "the holes were written";
        const std::string copy = read_file(s.t / "bk/name");
        EXPECT_EQ(copy.substr(0, 4), "head");
        EXPECT_EQ(copy.substr(4 << 20, 6), "middle");
        // The search starts behind "head", so the first byte that is not zero must be the "m" at 4
        // MiB exactly. That checks the whole gap and the offset at once.
        EXPECT_EQ(copy.find_first_not_of('\0', 4), size_t{4 << 20});
        EXPECT_EQ(names_in(s.t / "bk"), std::vector<std::string>{"name"});
    }
}

// A copy given up between its slices leaves no trace; one that fails says
// which step and why; the monitor's own output is never renamed over.
TEST(CopyJob, GivenUpOrRefusedItLeavesNoTrace) {
    SliceSite s;
    write_file(s.t / "src", std::string(100000, 's'));
    write_file(s.t / "bk/name", "last good");
    CopySource in;
    ASSERT_TRUE(s.reach("src", in));
    {
        CopyJob job(s.bk.get(), "%tmp-");
        // One slice of 1000 bytes out of 100000 leaves the job unfinished, with its temporary file
        // still in the folder.
        ASSERT_EQ(job.slice(in, 1000), CopyResult::ok);
        EXPECT_FALSE(job.done());
        // The old backup and the temporary file. The end of this scope destroys the job, and that
        // alone must remove the file, as finish() was not called.
        EXPECT_EQ(names_in(s.t / "bk").size(), 2u);
    }
    EXPECT_EQ(names_in(s.t / "bk"), std::vector<std::string>{"name"});

    UniqueFd own(open((s.t / "bk/name").c_str(), O_RDONLY | O_CLOEXEC));
    // Registers the existing backup as an output of the monitor, through a descriptor of the file
    // itself.
    own_outputs().add(own.get());
    CopyJob job(s.bk.get(), "%tmp-");
    while (!job.done()) ASSERT_EQ(job.slice(in, UINT64_MAX), CopyResult::ok);
    // The refusal comes only at the renaming, after all slices have succeeded. A caller must
    // therefore check this result as well and not take done() for success.
    EXPECT_EQ(job.finish(in, "name"), CopyResult::dest_failed);
    EXPECT_EQ(describe(job.failure()), "renaming the copy: the backup's name is the monitor's own output");
    EXPECT_EQ(read_file(s.t / "bk/name"), "last good");
    // The list outlives this test, since own_outputs() reaches it from anywhere in the process; an
    // entry left in it could affect later tests.
    own_outputs().clear();

    // A constructor cannot return a result, so a directory that cannot be used is recorded in the
    // job: opened() is false and failure() names the step and the error. Callers have to ask
    // before the first slice.
    const CopyJob nowhere(-1, "%tmp-");
    EXPECT_FALSE(nowhere.opened());
    EXPECT_EQ(describe(nowhere.failure()), "creating the copy: Bad file descriptor");
}
