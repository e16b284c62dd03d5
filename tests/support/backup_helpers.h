// Helpers of the end-to-end tests of the backup step: the names the backups
// get, what a backup directory holds, what another user does, a monitor held
// still while the tree changes, and a small file system of its own.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/fanotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "run.h"

namespace e2e {

// The backup name of path, for one short enough to need no cut: "/" is "_",
// and "_" and "%" are "%5F" and "%25".
inline std::string escaped_backup_name(const std::string &path) {
    std::string name;
    for (const char c : path) {
        if (c == '/')
            name += '_';
        else if (c == '_')
            name += "%5F";
        else if (c == '%')
            name += "%25";
        else
            name += c;
    }
    return name;
}

// The names in dir, sorted; links are listed, not followed.
inline std::vector<std::string> names_in(const std::string &dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// True when some file in dir holds text.
inline bool some_file_holds(const std::string &dir, const std::string &text) {
    for (const std::string &n : names_in(dir))
        if (tst::read_file(dir + "/" + n).find(text) != std::string::npos) return true;
    return false;
}

inline mode_t mode_of(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The unprivileged user who writes in the trees of these tests. Everything
// it makes lies in the test's temporary directories, removed with them.
constexpr RunAs writer{4243, 4243};

// Runs fn in a child process as who, without supplementary groups: true
// when it returned true there.
inline bool as_user(const RunAs &who, const std::function<bool()> &fn) {
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(who.gid) != 0 || setuid(who.uid) != 0) _exit(2);
        _exit(fn() ? 0 : 1);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

inline bool give_to(const std::string &path, const RunAs &who) {
    return chown(path.c_str(), who.uid, who.gid) == 0;
}

// The state letter of a process from /proc/PID/stat.
inline char state_of(pid_t pid) {
    const std::string stat = tst::read_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// Holds the monitor still (SIGSTOP) until it is resumed: what happens
// meanwhile waits in the kernel's queue, and the monitor finds the tree as it
// is by then.
inline ::testing::AssertionResult suspend(const Monitor &m) {
    using namespace std::chrono_literals;
    if (kill(m.pid(), SIGSTOP) != 0) return ::testing::AssertionFailure() << "SIGSTOP: " << strerror(errno);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (state_of(m.pid()) != 'T') {
        if (std::chrono::steady_clock::now() >= deadline)
            return ::testing::AssertionFailure() << "never stopped";
        std::this_thread::sleep_for(1ms);
    }
    return ::testing::AssertionSuccess();
}
inline void resume(const Monitor &m) { kill(m.pid(), SIGCONT); }

// True when one of the process's descriptors is a fanotify group with a
// filesystem mark.
inline bool has_fanotify_mark(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fdinfo";
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(dir, ec)) {
        std::ifstream info(e.path());
        std::string l;
        while (std::getline(info, l))
            if (l.rfind("fanotify sdev:", 0) == 0) return true;
    }
    return false;
}

// Why the fanotify backend cannot mark the filesystem of dir; "" when it can.
inline std::string fanotify_refusal(const std::string &dir) {
    const int fd = fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_REPORT_DFID_NAME_TARGET, O_RDONLY);
    if (fd < 0) return std::string("fanotify_init: ") + strerror(errno);
    const int r = fanotify_mark(fd, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, FAN_CREATE, AT_FDCWD, dir.c_str());
    const int e = errno;
    close(fd);
    return r == 0 ? "" : std::string("fanotify_mark: ") + strerror(e);
}

// Waits until the monitor is ready: n watches under inotify, its mark under
// fanotify.
inline ::testing::AssertionResult monitor_ready(Monitor &m, const std::string &backend, size_t n) {
    using namespace std::chrono_literals;
    if (backend == "inotify") {
        if (m.wait_watches(n)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << m.watches() << " of " << n << " watches; " << m.err();
    }
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (has_fanotify_mark(m.pid())) return ::testing::AssertionSuccess();
        m.settle(5ms, 10ms);
    }
    return ::testing::AssertionFailure() << "no fanotify mark; " << m.err();
}

// A tmpfs of size bytes mounted at a new directory, unmounted at the end.
// Mounting needs root: why() says why it failed.
class SmallTmpfs {
public:
    SmallTmpfs(const std::string &at, size_t size) : at_(at) {
        if (mkdir(at.c_str(), 0755) != 0 && errno != EEXIST) {
            why_ = "mkdir " + at + ": " + strerror(errno);
            return;
        }
        const std::string opts = "size=" + std::to_string(size) + ",mode=0755";
        if (mount("trawlet-test", at.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
            why_ = "mount tmpfs at " + at + ": " + strerror(errno);
            return;
        }
        mounted_ = true;
    }
    ~SmallTmpfs() {
        if (mounted_ && umount(at_.c_str()) != 0) umount2(at_.c_str(), MNT_DETACH);
    }
    SmallTmpfs(const SmallTmpfs &) = delete;
    SmallTmpfs &operator=(const SmallTmpfs &) = delete;

    bool mounted() const { return mounted_; }
    const std::string &why() const { return why_; }

private:
    std::string at_, why_;
    bool mounted_ = false;
};

}  // namespace e2e
