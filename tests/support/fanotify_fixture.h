// The fixture of the end-to-end tests of the fanotify backend: a temporary
// tree on a filesystem that fanotify can mark, a monitor started on it once
// its mark is in place, and what the tests do and read with it.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "report_lines.h"
#include "run.h"

namespace e2e::fan {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What the backend asks of the kernel.
constexpr unsigned fan_init_flags = FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_REPORT_DFID_NAME_TARGET;
constexpr uint64_t fan_mask = FAN_CREATE | FAN_DELETE | FAN_RENAME | FAN_MODIFY | FAN_ATTRIB | FAN_OPEN |
                              FAN_ACCESS | FAN_CLOSE_WRITE | FAN_CLOSE_NOWRITE | FAN_ONDIR;

// Why the kernel refuses the backend's group and mark on dir; "" when it
// does not.
inline std::string refusal(const std::string &dir) {
    const int fd = fanotify_init(fan_init_flags, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string("fanotify_init: ") + strerror(errno);
    const int r = fanotify_mark(fd, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, fan_mask, AT_FDCWD, dir.c_str());
    const int e = errno;
    close(fd);
    if (r != 0) return "fanotify_mark on " + dir + ": " + strerror(e);
    return "";
}

// A temporary base directory on a filesystem that fanotify can mark with
// file handles (/tmp, else /var/tmp), with the watch root "w" inside, so that
// siblings of the root lie on the same filesystem.
class FanTree {
public:
    FanTree() {
        for (const char *b : {"/tmp", "/var/tmp"}) {
            std::string tmpl = std::string(b) + "/trawlet-fan.XXXXXX";
            if (mkdtemp(tmpl.data()) == nullptr) {
                why_ += std::string(b) + ": " + strerror(errno) + "; ";
                continue;
            }
            char *real = realpath(tmpl.c_str(), nullptr);
            const std::string dir = real != nullptr ? real : tmpl;
            free(real);
            const std::string r = refusal(dir);
            if (r.empty()) {
                base_ = dir;
                root_ = base_ + "/w";
                mkdir(root_.c_str(), 0755);
                return;
            }
            rmdir(dir.c_str());
            why_ += r + "; ";
        }
    }
    ~FanTree() {
        if (!base_.empty()) sh("rm -rf '" + base_ + "'");
    }
    FanTree(const FanTree &) = delete;
    FanTree &operator=(const FanTree &) = delete;

    bool usable() const { return !base_.empty(); }
    const std::string &why() const { return why_; }
    const std::string &base() const { return base_; }
    const std::string &root() const { return root_; }
    std::string operator/(const std::string &rel) const { return root_ + "/" + rel; }

private:
    std::string base_, root_, why_;
};

// A process's name as the kernel gives it.
inline std::string comm_of(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t open = stat.find('('), close = stat.rfind(')');
    return open == std::string::npos || close == std::string::npos ? ""
                                                                   : stat.substr(open + 1, close - open - 1);
}
// The actor of what this process does.
inline const Actor me{getpid(), comm_of(getpid())};

// The path of this process's cgroup (the v2 "0::" line, else the
// name=systemd one), as /proc says it.
inline std::string own_cgroup() {
    std::ifstream f("/proc/self/cgroup");
    std::string l, systemd;
    while (std::getline(f, l)) {
        if (l.rfind("0::", 0) == 0) return l.substr(3);
        if (const size_t at = l.find(":name=systemd:"); at != std::string::npos) systemd = l.substr(at + 14);
    }
    return systemd;
}

// A file made with exactly one system call each for opening, writing and
// closing, so that what the kernel sees is known.
inline void create(const std::string &path, const std::string &content = "x\n") {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
}

// The state letter of a process from /proc/PID/stat.
inline char state_of(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// True when one of the process's descriptors is a fanotify group with a
// filesystem mark.
inline bool has_fanotify_mark(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fdinfo";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return false;
    bool found = false;
    while (dirent *e = readdir(d)) {
        std::ifstream info(dir + "/" + e->d_name);
        std::string l;
        while (std::getline(info, l))
            if (l.rfind("fanotify sdev:", 0) == 0) found = true;
    }
    closedir(d);
    return found;
}

// Waits until the monitor's mark is in place; false (and why, in the test's
// log) when it never is.
inline bool wait_marked(Monitor &m, std::chrono::milliseconds limit = 20s) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (has_fanotify_mark(m.pid())) return true;
        const char st = state_of(m.pid());
        if (st == 'Z' || st == '?') break;
        m.settle(5ms, 10ms);
    }
    ADD_FAILURE() << "no fanotify mark; stderr: " << m.err();
    return false;
}

// Stops or continues the monitor and waits until it is stopped or running.
inline void suspend(Monitor &m) {
    ASSERT_EQ(kill(m.pid(), SIGSTOP), 0);
    const auto deadline = Clock::now() + 10s;
    while (state_of(m.pid()) != 'T' && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(state_of(m.pid()), 'T');
}
inline void resume(Monitor &m) { ASSERT_EQ(kill(m.pid(), SIGCONT), 0); }

// The output that came after from up to and including the first text after
// it, once it is there (bounded wait); from moves behind it.
inline std::string until(Monitor &m, size_t &from, const std::string &text,
                         std::chrono::milliseconds limit = 15s) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const size_t at = m.out().find(text, from);
        if (at != std::string::npos) {
            std::string chunk = m.out().substr(from, at + text.size() - from);
            from = at + text.size();
            return chunk;
        }
        if (Clock::now() >= deadline) break;
        m.settle(5ms, 20ms);
    }
    std::string chunk = m.out().substr(from);
    from = m.out().size();
    return chunk + "[gave up waiting for: " + text + "]";
}

class FanotifyTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!tree_.usable())
            GTEST_SKIP() << "fanotify cannot mark a temporary filesystem here: " << tree_.why();
    }

    // A monitor with -n -B fanotify, the extra options and the root (or
    // root_arg), once its mark is in place.
    // prepare, when given, runs in the monitor's process before it starts.
    std::unique_ptr<Monitor> start(const std::vector<std::string> &opts = {},
                                   const std::string &root_arg = "", void (*prepare)() = nullptr) {
        std::vector<std::string> args{"-n", "-B", "fanotify"};
        args.insert(args.end(), opts.begin(), opts.end());
        args.push_back(root_arg.empty() ? tree_.root() : root_arg);
        auto m =
            prepare != nullptr ? std::make_unique<Monitor>(args, prepare) : std::make_unique<Monitor>(args);
        wait_marked(*m);
        return m;
    }

    FanTree tree_;
};

}  // namespace e2e::fan
