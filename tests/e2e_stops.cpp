// How a run ends: every stop signal closes the report and exits 0, also
// during the start-up walk, while the report's reader takes nothing and while
// the backup step copies; a report that cannot be written ends the run with
// status 1.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <vector>

#include "run.h"

namespace e2e {
namespace {

using Clock = std::chrono::steady_clock;

// A directory on tmpfs where there is one: big trees and big files are made
// there in a moment. Removed with everything in it.
class FastDir : public TempDir {
public:
    FastDir() : TempDir(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") {}
};

// The number of inotify watches process pid holds (0 once it has ended).
size_t watches_of(pid_t pid) {
    const std::string fdinfo = "/proc/" + std::to_string(pid) + "/fdinfo";
    std::error_code ec;
    size_t count = 0;
    for (const auto &entry : std::filesystem::directory_iterator(fdinfo, ec)) {
        std::ifstream info(entry.path());
        std::string line;
        while (std::getline(info, line))
            if (line.rfind("inotify wd:", 0) == 0) ++count;
    }
    return count;
}

// A monitor with a standard output of the test's choosing (a pipe nobody
// reads, /dev/full, a pipe already closed), which Monitor cannot give, and
// optionally SIGPIPE or SIGHUP ignored from the start. Standard error is
// captured. The destructor always ends it.
class Child {
public:
    struct Options {
        bool ignore_sigpipe = false;
        bool ignore_sighup = false;
    };
    Child(const std::vector<std::string> &args, int out_fd, Options opt) {
        tst::Launch launch = trawlet_launch(args);
        launch.out = tst::Stream::to_fd(out_fd);
        if (opt.ignore_sigpipe) launch.ignored.push_back(SIGPIPE);
        if (opt.ignore_sighup) launch.ignored.push_back(SIGHUP);
        const tst::Spawned child = tst::spawn(launch);
        pid_ = child.pid;
        err_fd_ = child.err_fd;
    }
    ~Child() {
        if (status_ < 0) end(0ms);
        close(err_fd_);
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    pid_t pid() const { return pid_; }
    bool running() {
        if (status_ >= 0) return false;
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) != pid_) return true;
        status_ = tst::exit_status(st);
        return false;
    }
    bool wait_watches(size_t n, std::chrono::milliseconds limit = 20s) {
        const auto deadline = Clock::now() + limit;
        while (watches_of(pid_) < n) {
            if (Clock::now() >= deadline || !running()) return false;
            usleep(10'000);
        }
        return true;
    }
    // Waits for the end for at most limit, then kills. Exit status (128 +
    // signal when killed).
    int end(std::chrono::milliseconds limit) {
        const auto deadline = Clock::now() + limit;
        while (running()) {
            if (Clock::now() >= deadline) {
                kill(pid_, SIGKILL);
                int st = 0;
                waitpid(pid_, &st, 0);
                status_ = tst::exit_status(st);
                break;
            }
            usleep(10'000);
        }
        return status_;
    }
    std::string err() {
        char buf[4096];
        ssize_t n;
        while ((n = read(err_fd_, buf, sizeof buf)) > 0) err_.append(buf, static_cast<size_t>(n));
        return err_;
    }

private:
    pid_t pid_ = -1;
    int err_fd_ = -1;
    int status_ = -1;
    std::string err_;
};

// A pipe whose ends are closed with the object.
struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() {
        if (pipe2(fd, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    }
    ~Pipe() {
        for (const int f : fd)
            if (f >= 0) close(f);
    }
    void close_end(int i) {
        close(fd[i]);
        fd[i] = -1;
    }
    // Fills the pipe to the last byte, through an opening of its own that
    // does not block: the next write to fd[1] blocks. The number of bytes.
    size_t fill() const {
        const int w =
            open(("/proc/self/fd/" + std::to_string(fd[1])).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (w < 0) throw std::runtime_error("reopen of the pipe");
        size_t n = 0;
        for (const size_t chunk : {4096, 1}) {
            const std::string dots(chunk, '.');
            while (write(w, dots.data(), chunk) > 0) n += chunk;
        }
        close(w);
        return n;
    }
    // Reads what comes until it holds text (with none, to the end), the pipe
    // ends or limit passes.
    const std::string &read_until(const std::string &text, std::chrono::milliseconds limit = 10s) {
        fcntl(fd[0], F_SETFL, O_NONBLOCK);
        const auto deadline = Clock::now() + limit;
        while ((text.empty() || got.find(text) == std::string::npos) && Clock::now() < deadline) {
            char buf[65536];
            const ssize_t n = read(fd[0], buf, sizeof buf);
            if (n == 0) break;
            if (n > 0)
                got.append(buf, static_cast<size_t>(n));
            else
                usleep(5000);
        }
        return got;
    }
    std::string got;  // what read_until read
};

// Monitor resets SIGINT and SIGALRM in its children but not SIGHUP, and a
// monitor started with SIGHUP ignored (as nohup starts it) keeps it ignored:
// the suite itself may run under nohup.
class Stops : public ::testing::Test {
protected:
    void SetUp() override { signal(SIGHUP, SIG_DFL); }
};

std::string object(const std::string &path, const std::string &type) {
    return "{\"filename\":\"" + path + "\",\"pid_from\":\"none\",\"type\":\"" + type + "\"}";
}

// The -j report of these events on path, one line.
std::string array_of(const std::string &path, std::initializer_list<const char *> types) {
    std::string a = "[";
    for (const char *type : types) {
        if (a.size() > 1) a += ',';
        a += object(path, type);
    }
    a += "]\n";
    return a;
}

std::string signal_name(int sig) { return strsignal(sig); }

// Each stop signal ends a run with the array closed after the last whole
// object, and status 0.
TEST_F(Stops, EachStopSignalClosesTheArray) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal_name(sig));
        TempDir dir;
        Monitor m({"-j", dir.path()});
        ASSERT_TRUE(m.wait_watches(1)) << m.err();
        write_file(dir / "f", "x");
        ASSERT_TRUE(m.wait_out("FSE_CLOSE_WRITABLE")) << m.out();
        const Outcome o = m.stop(sig, 5s);
        EXPECT_EQ(o.status, 0);
        const std::string f = dir / "f";
        EXPECT_EQ(o.out,
                  array_of(f, {"FSE_CREATE_FILE", "FSE_OPEN", "FSE_CONTENT_MODIFIED", "FSE_CLOSE_WRITABLE"}));
        EXPECT_EQ(o.err, "");
    }
}

// Directories top/i/j, outer by inner of them.
void make_tree(const std::string &top, int outer, int inner) {
    for (int i = 0; i < outer; ++i) {
        const std::string a = top + "/" + std::to_string(i);
        ASSERT_EQ(mkdir(a.c_str(), 0755), 0) << a << ": " << strerror(errno);
        for (int j = 0; j < inner; ++j) {
            const std::string b = a + "/" + std::to_string(j);
            ASSERT_EQ(mkdir(b.c_str(), 0755), 0) << b << ": " << strerror(errno);
        }
    }
}

// A stop in the middle of the start-up walk ends it there: no watch is added
// after it, and the report is the empty array. The tree is large enough for
// the walk to take a good second.
TEST_F(Stops, StopDuringTheStartUpWalkEndsItThere) {
    FastDir tree;
    constexpr size_t outer = 200, inner = 300, total = outer * inner + outer + 1;
    ASSERT_NO_FATAL_FAILURE(make_tree(tree.path(), outer, inner));
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal_name(sig));
        Monitor m({"-j", tree.path()});
        ASSERT_TRUE(m.wait_watches(1000)) << m.watches() << " watches; " << m.err();
        const size_t at_stop = m.watches();
        ASSERT_LT(at_stop, total) << "the walk ended before the stop";
        kill(m.pid(), sig);
        // While it is still there, the watch count must not grow: a walk
        // that went on would add thousands in the time of one look.
        size_t most = at_stop;
        const auto deadline = Clock::now() + 5s;
        for (size_t n; (n = m.watches()) != 0 && Clock::now() < deadline;) most = std::max(most, n);
        EXPECT_LT(most, at_stop + 2000) << "watches at the stop: " << at_stop;
        const Outcome o = m.stop(0, 5s);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.out, "[]\n");
        EXPECT_EQ(o.err, "");
    }
}

// True once process pid sleeps in a write to a pipe (when the kernel says
// where processes sleep), false after limit.
bool blocked_in_pipe_write(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (read_file("/proc/" + std::to_string(pid) + "/wchan").find("pipe_write") != std::string::npos)
            return true;
        usleep(10'000);
    }
    return false;
}

// A stop or the alarm ends a run whose report's reader takes nothing: the
// write that blocks gives way, and the run says that the report is cut.
TEST_F(Stops, StopEndsARunWhoseReaderTakesNothing) {
    for (const bool by_alarm : {false, true}) {
        SCOPED_TRACE(by_alarm ? "-a 2" : "SIGINT");
        TempDir dir;
        Pipe out;
        out.fill();
        std::vector<std::string> args{"-n", dir.path()};
        if (by_alarm) args.insert(args.begin(), {"-a", "2"});
        Child c(args, out.fd[1], {});
        out.close_end(1);
        ASSERT_TRUE(c.wait_watches(1)) << c.err();
        write_file(dir / "f", "x");
        // The report of the file goes to a full pipe: the write blocks.
        const bool blocked = blocked_in_pipe_write(c.pid(), 5s);
        if (!by_alarm) kill(c.pid(), SIGINT);
        EXPECT_EQ(c.end(by_alarm ? 8s : 5s), 0) << "blocked in the write: " << blocked;
        EXPECT_EQ(c.err(), "Warning: the report is cut short: its reader took nothing after the stop\n");
    }
}

// A stop or the alarm ends a run that is busy copying a large file for the
// backup, and would be for a long time: the copy under way gives way and
// says so, the queue of copies is dropped.
// True when dir holds a copy not yet whole and in the first half of size.
bool copy_under_way(const std::string &dir, off_t size) {
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(dir, ec)) {
        struct stat st {};
        if (stat(e.path().c_str(), &st) == 0 && st.st_size > 0 && st.st_size < size / 2) return true;
    }
    return false;
}

TEST_F(Stops, StopEndsARunBusyWithBackupCopies) {
    constexpr off_t size = 75 << 20;
    for (const bool by_alarm : {false, true}) {
        SCOPED_TRACE(by_alarm ? "-a 2" : "SIGINT");
        FastDir top;
        const std::string tree = top / "tree", backup = top / "backup", big = top / "tree/big";
        ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(backup.c_str(), 0755), 0);
        {
            std::ofstream f(big, std::ios::binary);
            const std::string mib(1 << 20, 'x');
            for (off_t i = 0; i < size; i += mib.size()) f << mib;
        }
        std::string copy = big;
        for (char &ch : copy)
            if (ch == '/') ch = '_';
        copy = backup + "/" + copy;
        // Over the default size limit: allowed here.
        std::vector<std::string> args{"-n", "--backup-max=1G", "-b", backup, tree};
        if (by_alarm) args.insert(args.begin(), {"-a", "2"});
        Monitor m(args);
        ASSERT_TRUE(m.wait_watches(1)) << m.err();
        // 1,600 events of a file of 75 MB, which is copied in slices between
        // them.
        for (int i = 0; i < 800; ++i) close(open(big.c_str(), O_RDONLY | O_CLOEXEC));
        if (by_alarm) {
            const Outcome o = m.stop(0, 5s);
            EXPECT_EQ(o.status, 0);
            for (const std::string &l : lines(o.err))
                EXPECT_EQ(l, "[I] Copy left unfinished, the run is stopping: " + copy);
            continue;
        }
        // Stopped in the first half of a copy, which has milliseconds to go.
        // A copy is written beside its backup and renamed over it when whole.
        const auto deadline = Clock::now() + 10s;
        // A file copied whole is not copied again until it changes: it is
        // touched until a copy is seen under way.
        while (!copy_under_way(backup, size) && Clock::now() < deadline)
            utimensat(AT_FDCWD, big.c_str(), nullptr, 0);
        ASSERT_LT(Clock::now(), deadline) << "no copy seen under way; " << m.err();
        const Outcome o = m.stop(SIGINT, 5s);
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.err, "[I] Copy left unfinished, the run is stopping: " + copy + "\n");
        // The unfinished copy is gone, and took no backup's place.
        EXPECT_TRUE(std::filesystem::is_empty(backup));
    }
}

// A monitor started with SIGHUP ignored, as nohup starts it, goes on after
// one.
TEST_F(Stops, SighupIgnoredAtTheStartStaysIgnored) {
    TempDir dir;
    Pipe out;
    Child c({"-n", dir.path()}, out.fd[1], {.ignore_sighup = true});
    out.close_end(1);
    ASSERT_TRUE(c.wait_watches(1)) << c.err();
    kill(c.pid(), SIGHUP);
    write_file(dir / "f", "x");
    // The report of the file comes after the SIGHUP: the monitor read it.
    EXPECT_NE(out.read_until("FSE_CLOSE_WRITABLE").find("FSE_CLOSE_WRITABLE"), std::string::npos) << out.got;
    EXPECT_TRUE(c.running());
    kill(c.pid(), SIGINT);
    EXPECT_EQ(c.end(5s), 0);
}

// The number of writes process pid called, failed ones included; -1 when
// the kernel does not count them.
long write_calls(pid_t pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    long value = 0;
    while (io >> key >> value)
        if (key == "syscw:") return value;
    return -1;
}

// A standard output shared in non-blocking mode (by whoever started the
// run) and full for a while is no failure: the monitor waits for room, and
// the report is whole.
TEST_F(Stops, AFullNonBlockingOutputIsWaitedFor) {
    TempDir dir;
    Pipe out;
    fcntl(out.fd[1], F_SETFL, O_NONBLOCK);
    const size_t filled = out.fill();
    Child c({"-j", dir.path()}, out.fd[1], {});
    out.close_end(1);
    // Its first write, of the "[", finds the pipe full.
    const auto deadline = Clock::now() + 10s;
    while (write_calls(c.pid()) == 0 && c.running() && Clock::now() < deadline) usleep(1000);
    if (write_calls(c.pid()) < 0 && c.running()) GTEST_SKIP() << "no /proc/PID/io";
    ASSERT_TRUE(c.running()) << c.err();
    ASSERT_TRUE(c.wait_watches(1)) << c.err();
    write_file(dir / "f", "x");
    ASSERT_NE(out.read_until("FSE_CLOSE_WRITABLE").find("FSE_CLOSE_WRITABLE"), std::string::npos)
        << out.got.substr(filled) << c.err();
    kill(c.pid(), SIGINT);
    EXPECT_EQ(c.end(5s), 0);
    const std::string f = dir / "f";
    EXPECT_EQ(out.read_until("", 5s).substr(filled),
              array_of(f, {"FSE_CREATE_FILE", "FSE_OPEN", "FSE_CONTENT_MODIFIED", "FSE_CLOSE_WRITABLE"}));
    EXPECT_EQ(c.err(), "");
}

// A report that cannot be written ends the run at once with the reason and
// status 1; with SIGPIPE at its default, a closed pipe ends it by that signal
// as before.
TEST_F(Stops, AReportThatCannotBeWrittenEndsTheRun) {
    struct Case {
        const char *what;
        const char *mode;  // -j writes "[" at once; the others need an event
        bool to_dev_full;
        bool ignore_sigpipe;
        int status;
        const char *err;
    };
    const Case cases[] = {
        {"/dev/full, -j", "-j", true, false, 1, "Cannot write the report: No space left on device\n"},
        {"/dev/full, text", "-n", true, false, 1, "Cannot write the report: No space left on device\n"},
        {"closed pipe, SIGPIPE ignored", "-J", false, true, 1, "Cannot write the report: Broken pipe\n"},
        {"closed pipe, SIGPIPE default", "-J", false, false, 128 + SIGPIPE, ""},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        TempDir dir;
        Pipe out;
        const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(full, 0);
        Child c({k.mode, dir.path()}, k.to_dev_full ? full : out.fd[1], {.ignore_sigpipe = k.ignore_sigpipe});
        close(full);
        out.close_end(0);
        out.close_end(1);
        if (k.mode != std::string("-j")) {
            ASSERT_TRUE(c.wait_watches(1)) << c.err();
            write_file(dir / "f", "x");
        }
        EXPECT_EQ(c.end(10s), k.status);
        EXPECT_EQ(c.err(), k.err);
    }
}

}  // namespace
}  // namespace e2e
