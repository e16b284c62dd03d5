// End-to-end tests of the backup step at its limits: a backup file system
// that fills, a file that grows while it is copied, a FIFO with processes
// waiting at both ends, and a file too deep for a path or a name.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "backup_helpers.h"
#include "monitor_helpers.h"
#include "report_lines.h"
#include "run.h"

using namespace e2e;

namespace {

using Clock = std::chrono::steady_clock;

// n bytes that differ from one seed to the next.
std::string pattern(size_t n, uint32_t seed) {
    std::string s(n, '\0');
    for (char &c : s) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 24);
    }
    return s;
}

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

}  // namespace

// ---------------------------------------------------------------------------
// The backup file system fills: the copy that would not leave its reserve
// free is not made and is said once, the backup it would have replaced stays
// whole, and the run goes on.

TEST(BackupFull, TheLastGoodBackupStaysAndTheRunGoesOn) {
    Layout l(false);
    SmallTmpfs fs(l.bk, 256 * 1024);
    if (!fs.mounted()) GTEST_SKIP() << fs.why();
    const std::string f = l.tree + "/f", good = pattern(40000, 1);
    tst::write_file(f, good);
    Monitor m({"-n", "-b", l.bk, l.tree});
    ASSERT_TRUE(ready(m, 1));
    ASSERT_EQ(utimensat(AT_FDCWD, f.c_str(), nullptr, 0), 0);
    ASSERT_TRUE(m.wait_out(line("FSE_STAT_CHANGED", f)));
    ASSERT_TRUE(m.wait_idle());
    ASSERT_TRUE(tst::read_file(l.backup_of(f)) == good);

    // Rewritten while the monitor is held: every event of f then asks for a
    // copy of the whole 400,000 bytes, which does not fit.
    ASSERT_TRUE(suspend(m));
    tst::write_file(f, pattern(400000, 2));
    resume(m);
    ASSERT_TRUE(m.wait_out(line("FSE_CLOSE_WRITABLE", f)));
    ASSERT_TRUE(m.wait_idle());
    ASSERT_GT(lines(m.out()).size(), 2u);
    const std::string failures =
        "[I] Not copied, the backup file system would keep less than its reserve: " + f +
        " is 400000 bytes, 221184 are free, the reserve 13107 (--backup-reserve)\n";
    EXPECT_EQ(m.err(), failures);
    EXPECT_TRUE(tst::read_file(l.backup_of(f)) == good) << "the last good backup was replaced";
    EXPECT_EQ(names_in(l.bk), std::vector<std::string>{escaped_backup_name(f)});

    const std::string g = l.tree + "/g";
    tst::write_file(g, "fits\n");
    ASSERT_TRUE(m.wait_out(line("FSE_CLOSE_WRITABLE", g)));
    ASSERT_TRUE(m.wait_idle());
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.err, failures);
    EXPECT_EQ(tst::read_file(l.backup_of(g)), "fits\n");
    EXPECT_EQ(names_in(l.bk), (std::vector<std::string>{escaped_backup_name(f), escaped_backup_name(g)}));
}

// ---------------------------------------------------------------------------
// A file that grows while it is copied: the copy ends at the size the file
// had when the copy reached it. The test holds each of the monitor's opens
// of the file with a fanotify permission event: the file grows while the
// first copy is held at its open, and the second copy's open shows the first
// copy finished.

class OpenGate {
public:
    // mask: FAN_OPEN_PERM holds each open, FAN_ACCESS_PERM each read.
    explicit OpenGate(const std::string &path, uint64_t mask = FAN_OPEN_PERM) {
        fd_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
        if (fd_ < 0) {
            why_ = std::string("fanotify_init: ") + strerror(errno);
            return;
        }
        if (fanotify_mark(fd_, FAN_MARK_ADD, mask, AT_FDCWD, path.c_str()) != 0) {
            why_ = std::string("fanotify_mark: ") + strerror(errno);
            close();
        }
    }
    ~OpenGate() { close(); }
    OpenGate(const OpenGate &) = delete;
    OpenGate &operator=(const OpenGate &) = delete;

    bool usable() const { return fd_ >= 0; }
    const std::string &why() const { return why_; }

    // Waits for the next open of the file; its pid (0 when none came).
    // The open waits until allow().
    pid_t next_open() {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 10000) != 1) return 0;
        fanotify_event_metadata md{};
        if (read(fd_, &md, sizeof md) != static_cast<ssize_t>(sizeof md)) return 0;
        held_ = md.fd;
        return md.pid;
    }
    void allow() {
        const fanotify_response r{held_, FAN_ALLOW};
        if (write(fd_, &r, sizeof r) != static_cast<ssize_t>(sizeof r)) ADD_FAILURE() << strerror(errno);
        ::close(held_);
        held_ = -1;
    }
    // Lets every later open pass without waiting.
    void close() {
        if (held_ >= 0) allow();
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    int held_ = -1;
    std::string why_;
};

TEST(BackupGrowing, ACopyEndsAtTheSizeItFound) {
    Layout l;
    const std::string g = l.tree + "/g", first = pattern(1 << 20, 3), more = pattern(2 << 20, 4);
    tst::write_file(g, first);
    const int writer_fd = open(g.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(writer_fd, 0);
    OpenGate gate(g);
    if (!gate.usable()) {
        close(writer_fd);
        GTEST_SKIP() << gate.why();
    }
    Monitor m({"-n", "-b", l.bk, l.tree});
    ASSERT_TRUE(ready(m, 1));

    ASSERT_EQ(utimensat(AT_FDCWD, g.c_str(), nullptr, 0), 0);
    ASSERT_EQ(gate.next_open(), m.pid());
    // Held at its open: the file grows to three times the size it had when
    // the copy reached it.
    ASSERT_EQ(write(writer_fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
    gate.allow();
    // The growth's own event makes the next copy; by its open the first is
    // in place.
    ASSERT_EQ(gate.next_open(), m.pid());
    EXPECT_TRUE(tst::read_file(l.backup_of(g)) == first)
        << "the first copy holds " << tst::read_file(l.backup_of(g)).size() << " bytes";
    gate.close();

    close(writer_fd);
    ASSERT_TRUE(m.wait_out(line("FSE_CLOSE_WRITABLE", g)));
    ASSERT_TRUE(m.wait_idle());
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.out,
              line("FSE_STAT_CHANGED", g) + line("FSE_CONTENT_MODIFIED", g) + line("FSE_CLOSE_WRITABLE", g));
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(tst::read_file(l.backup_of(g)) == first + more);
}

// ---------------------------------------------------------------------------
// A large copy proceeds in slices, and the events that come meanwhile are
// read and reported between them. The test holds each of the copy's reads:
// the event of another file, made before the first read is let through, is
// reported while reads of the copy are still held, and so are another
// process's open and close of the file; whole, the copy holds all of the
// file.

TEST(BackupSlices, EventsAreReportedWhileALargeCopyRuns) {
    Layout l;
    const std::string big = l.tree + "/big", g = l.tree + "/g", data = pattern(16 << 20, 5);
    constexpr unsigned reads = (16 << 20) / 65536;  // the copy reads 64 KiB at a time
    tst::write_file(big, data);
    tst::write_file(g, "g\n");
    Monitor m({"-n", "-b", l.bk, l.tree});
    ASSERT_TRUE(ready(m, 1));
    OpenGate gate(big, FAN_ACCESS_PERM);
    if (!gate.usable()) GTEST_SKIP() << gate.why();

    ASSERT_EQ(utimensat(AT_FDCWD, big.c_str(), nullptr, 0), 0);
    ASSERT_EQ(gate.next_open(), m.pid());
    ASSERT_EQ(utimensat(AT_FDCWD, g.c_str(), nullptr, 0), 0);
    // Each read let through in turn; once the monitor asks for the next,
    // whatever it did in between is on its standard output.
    unsigned allowed = 0;
    bool reported = false;
    while (!reported && allowed < reads) {
        gate.allow();
        ++allowed;
        if (gate.next_open() != m.pid()) break;
        reported = m.wait_out(line("FSE_STAT_CHANGED", g), std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(reported) << "reported only after " << allowed << " of the copy's " << reads << " reads";
    EXPECT_LT(allowed, reads);
    // Opened and closed by another process while a read of a later slice is
    // held: reported, none of it taken for the copy's own.
    close(open(big.c_str(), O_RDONLY | O_CLOEXEC));
    gate.close();
    const std::string all = line("FSE_STAT_CHANGED", big) + line("FSE_STAT_CHANGED", g) +
                            line("FSE_OPEN", big) + line("FSE_CLOSE", big);
    ASSERT_TRUE(m.wait_out(all)) << m.out();
    ASSERT_TRUE(m.wait_idle());
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.out, all);
    EXPECT_EQ(o.err, "");
    EXPECT_TRUE(tst::read_file(l.backup_of(big)) == data);
    EXPECT_EQ(tst::read_file(l.backup_of(g)), "g\n");
}

// ---------------------------------------------------------------------------
// A FIFO made while the monitor is held, with a writer already waiting in
// its open for a reader: the monitor's look at it opens nothing, so the
// writer waits on for the reader that comes next, which gets its data.

namespace {

// The number of the system call pid sleeps in, or -1.
long syscall_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long nr = -1;
    return in >> nr ? nr : -1;
}

// Waits until pid sleeps in openat; false when it ended or never did.
bool waits_in_open(pid_t pid) {
    const auto deadline = Clock::now() + 10s;
    while (Clock::now() < deadline) {
        if (syscall_of(pid) == SYS_openat && state_of(pid) == 'S') return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// Waits up to 10 s for pid to end; its exit status, or 128 + signal, or -1
// (then it is killed).
int end_of(pid_t pid) {
    const auto deadline = Clock::now() + 10s;
    int st = 0;
    while (waitpid(pid, &st, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &st, 0);
            return -1;
        }
        std::this_thread::sleep_for(1ms);
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

}  // namespace

TEST(BackupFifo, WaitingWriterAndReaderNeverNoticeTheMonitor) {
    Layout l;
    const std::string fifo = l.tree + "/pipe", data = "through the pipe\n";
    Monitor m({"-n", "-b", l.bk, l.tree});
    ASSERT_TRUE(ready(m, 1));
    ASSERT_TRUE(suspend(m));
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const pid_t writer_pid = fork();
    ASSERT_GE(writer_pid, 0);
    if (writer_pid == 0) {
        signal(SIGPIPE, SIG_DFL);
        const int fd = open(fifo.c_str(), O_WRONLY);
        if (fd < 0) _exit(3);
        const bool written = write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size());
        _exit(written && close(fd) == 0 ? 0 : 4);
    }
    const bool waiting = waits_in_open(writer_pid);
    resume(m);
    ASSERT_TRUE(waiting);
    ASSERT_TRUE(m.wait_err("[I] Special files not copied\n"));
    ASSERT_TRUE(m.wait_idle());

    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t reader_pid = fork();
    ASSERT_GE(reader_pid, 0);
    if (reader_pid == 0) {
        ::close(out[0]);
        const int fd = open(fifo.c_str(), O_RDONLY);
        if (fd < 0) _exit(3);
        char buf[256];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            if (write(out[1], buf, static_cast<size_t>(n)) != n) _exit(4);
        _exit(n == 0 ? 0 : 5);
    }
    ::close(out[1]);
    EXPECT_EQ(end_of(writer_pid), 0) << "the writer did not end well (141: killed by SIGPIPE)";
    EXPECT_EQ(end_of(reader_pid), 0);
    EXPECT_EQ(tst::read_file("/proc/self/fd/" + std::to_string(out[0])), data);
    ::close(out[0]);

    ASSERT_TRUE(m.wait_idle());
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(lines(o.out).front(), "FSE_CREATE_FILE\t0\t\"\"\t" + fifo);
    for (const std::string &e : lines(o.err)) EXPECT_EQ(e, "[I] Special files not copied");
    EXPECT_EQ(lines(o.err).size(), lines(o.out).size());
    EXPECT_TRUE(names_in(l.bk).empty());
}

// ---------------------------------------------------------------------------
// A file 30 directories deep, each name of 200 bytes: its path is longer
// than PATH_MAX and its plain backup name than a file name may be. It is
// backed up under the beginning of that name, "~" and 16 hex digits.

TEST(BackupDeep, AFileBeyondPathMaxIsBackedUp) {
    Layout l;
    std::string deep = l.tree;
    int at = open(l.tree.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(at, 0);
    for (int i = 0; i < 30; ++i) {
        const std::string name(200, static_cast<char>('a' + i % 26));
        ASSERT_EQ(mkdirat(at, name.c_str(), 0755), 0);
        const int next = openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        close(at);
        at = next;
        ASSERT_GE(at, 0);
        deep += "/" + name;
    }
    ASSERT_GT(deep.size(), static_cast<size_t>(PATH_MAX));
    Monitor m({"-n", "-b", l.bk, l.tree});
    ASSERT_TRUE(ready(m, 31));

    const int fd = openat(at, "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    close(at);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "deep down\n", 10), 10);
    close(fd);
    const std::string f = deep + "/f";
    ASSERT_TRUE(m.wait_out(line("FSE_CLOSE_WRITABLE", f)));
    ASSERT_TRUE(m.wait_idle());
    const Outcome o = m.stop(SIGINT);
    EXPECT_EQ(o.out, new_file_lines(f));
    EXPECT_EQ(o.err, "");

    const std::vector<std::string> names = names_in(l.bk);
    ASSERT_EQ(names.size(), 1u);
    const std::string &name = names.front();
    EXPECT_EQ(name.size(), 255u);
    EXPECT_EQ(name.substr(0, 238), escaped_backup_name(f).substr(0, 238));
    EXPECT_EQ(name[238], '~');
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef", 239), std::string::npos) << name.substr(238);
    EXPECT_EQ(tst::read_file(l.bk + "/" + name), "deep down\n");
}
