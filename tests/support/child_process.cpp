#include "child_process.h"

#include "process_spawn.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tst {

namespace {

using Clock = std::chrono::steady_clock;

// What the child says: the step that failed, or done (once ready, or once
// a file is made), and the errno of the failure.
enum Step : int { done = 0, set_groups, set_gid, set_uid, set_dumpable, set_name, open_path, write_path };

struct Answer {
    int step = done;
    int err = 0;
};

const char *step_name(int step) {
    switch (step) {
        case set_groups: return "setgroups";
        case set_gid: return "setresgid";
        case set_uid: return "setresuid";
        case set_dumpable: return "prctl(PR_SET_DUMPABLE)";
        case set_name: return "prctl(PR_SET_NAME)";
        case open_path: return "open";
        case write_path: return "write";
        default: return "?";
    }
}

void answer(int sock, int step, int err) {
    const Answer a{step, err};
    if (write(sock, &a, sizeof a) != sizeof a) _exit(3);
}

[[noreturn]] void fail(int sock, int step) {
    answer(sock, step, errno);
    _exit(1);
}

enum class Request { end, path, too_long };

// Reads the next request, a path ended by NUL, into buf. A path that does
// not fit is read whole and refused, never cut.
Request next_request(int sock, std::vector<char> &buf) {
    size_t n = 0;
    for (;;) {
        char c;
        if (read(sock, &c, 1) != 1) return Request::end;
        if (c == '\0') break;
        if (n < buf.size()) buf[n] = c;
        ++n;
    }
    if (n >= buf.size()) return Request::too_long;
    buf[n] = '\0';
    return Request::path;
}

// Creates path with one open, one write and one close.
void create_file(int sock, const char *path) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return answer(sock, open_path, errno);
    const bool wrote = write(fd, "c\n", 2) == 2;
    const int err = errno;
    close(fd);
    answer(sock, wrote ? done : write_path, wrote ? 0 : err);
}

// The child's whole life after the fork: system calls only, no allocation.
// It takes requests from sock and answers on it.
[[noreturn]] void child_main(int sock, const char *name, bool switch_user, uid_t uid, gid_t gid,
                             std::vector<char> &buf) {
    if (switch_user) {
        if (setgroups(0, nullptr) != 0) fail(sock, set_groups);
        if (setresgid(gid, gid, gid) != 0) fail(sock, set_gid);
        if (setresuid(uid, uid, uid) != 0) fail(sock, set_uid);
        // A change of user makes a process undumpable, which leaves its /proc
        // files root's: make them the user's again.
        if (prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) fail(sock, set_dumpable);
    }
    if (prctl(PR_SET_NAME, name, 0, 0, 0) != 0) fail(sock, set_name);
    answer(sock, done, 0);
    for (;;) {
        switch (next_request(sock, buf)) {
            case Request::end: _exit(0);
            case Request::too_long: answer(sock, open_path, ENAMETOOLONG); break;
            case Request::path: create_file(sock, buf.data()); break;
        }
    }
}

// Waits up to limit for the child's answer; false when none came.
bool read_answer(int sock, Answer &a, std::chrono::milliseconds limit) {
    pollfd p{sock, POLLIN, 0};
    int r;
    while ((r = poll(&p, 1, static_cast<int>(limit.count()))) < 0 && errno == EINTR) {
    }
    return r == 1 && read(sock, &a, sizeof a) == sizeof a;
}

}  // namespace

ChildProcess::ChildProcess(const std::string &name) { start(name, false, 0, 0); }

ChildProcess::ChildProcess(const std::string &name, uid_t uid, gid_t gid) { start(name, true, uid, gid); }

void ChildProcess::start(const std::string &name, bool switch_user, uid_t uid, gid_t gid) {
    // One socket pair carries the requests and the answers: a request to a
    // child that has gone then fails (MSG_NOSIGNAL) instead of killing the
    // test with SIGPIPE.
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        throw std::runtime_error(std::string("socketpair: ") + strerror(errno));
    std::vector<char> buf(PATH_MAX + 1);  // allocated before the fork
    {
        const std::unique_lock<std::shared_mutex> no_writer(fork_guard());  // process_spawn.h
        pid_ = fork();
    }
    if (pid_ == 0) {
        close(sv[0]);
        child_main(sv[1], name.c_str(), switch_user, uid, gid, buf);
    }
    const int fork_err = errno;
    close(sv[1]);
    sock_ = sv[0];
    if (pid_ < 0) {
        end();
        throw std::runtime_error(std::string("fork: ") + strerror(fork_err));
    }
    Answer a;
    if (!read_answer(sock_, a, std::chrono::seconds(10))) {
        end();
        throw std::runtime_error("child \"" + name + "\" did not start");
    }
    if (a.step != done) {
        end();
        throw std::runtime_error("child \"" + name + "\": " + step_name(a.step) + ": " + strerror(a.err));
    }
}

::testing::AssertionResult ChildProcess::create(const std::string &path) {
    if (path.find('\0') != std::string::npos) return ::testing::AssertionFailure() << "NUL in the path";
    const std::string request = path + '\0';
    if (send(sock_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
        return ::testing::AssertionFailure() << "cannot reach the child: " << strerror(errno);
    Answer a;
    if (!read_answer(sock_, a, std::chrono::seconds(10)))
        return ::testing::AssertionFailure() << "the child did not answer for " << path;
    if (a.step != done)
        return ::testing::AssertionFailure()
               << "the child's " << step_name(a.step) << " of " << path << ": " << strerror(a.err);
    return ::testing::AssertionSuccess();
}

void ChildProcess::end() {
    // The end of its requests ends the child; a child that does not end by
    // itself is killed.
    if (sock_ >= 0) close(sock_);
    sock_ = -1;
    if (pid_ <= 0) return;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    pid_ = -1;
}

}  // namespace tst
