// Helpers shared by the end-to-end tests of the monitor: expected report
// lines, readiness, fixtures and kernel settings put back after a test.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "run.h"

namespace e2e {

// One text report line (-n): type, pid, quoted process name, path.
inline std::string line(const std::string &type, const std::string &path, int pid = 0,
                        const std::string &proc = "") {
    return type + "\t" + std::to_string(pid) + "\t\"" + proc + "\"\t" + path + "\n";
}

inline std::string rename_line(const std::string &from, const std::string &to, int pid = 0,
                               const std::string &proc = "") {
    return line("FSE_RENAME", from + " -> " + to, pid, proc);
}

// What write_file reports for a file it creates: create, open, write, close.
inline std::string new_file_lines(const std::string &path, int pid = 0, const std::string &proc = "") {
    return line("FSE_CREATE_FILE", path, pid, proc) + line("FSE_OPEN", path, pid, proc) +
           line("FSE_CONTENT_MODIFIED", path, pid, proc) + line("FSE_CLOSE_WRITABLE", path, pid, proc);
}

inline void must(bool ok, const std::string &what) {
    if (!ok) throw std::runtime_error(what + ": " + strerror(errno));
}

// Waits until the monitor holds n watches; says why not otherwise (its
// standard error names the per-user watch limit when that is what ran out).
inline ::testing::AssertionResult ready(Monitor &m, size_t n, std::chrono::milliseconds limit = 20s) {
    if (m.wait_watches(n, limit)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << m.watches() << " of " << n << " watches; stderr: " << m.err();
}

inline size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// A kernel setting under /proc/sys, put back as it was however the test ends.
// Tests of this file that change one hold a lock for the whole time, so that
// none of them saves a value another one set for a moment.
class SysctlGuard {
public:
    explicit SysctlGuard(std::string path) : path_(std::move(path)) {
        lock_ = open("/tmp/trawlet-e2e-sysctl.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock_ >= 0) flock(lock_, LOCK_EX);
        saved_ = read_file(path_);
        while (!saved_.empty() && (saved_.back() == '\n' || saved_.back() == ' ')) saved_.pop_back();
    }
    ~SysctlGuard() {
        restore();
        if (lock_ >= 0) close(lock_);
    }
    SysctlGuard(const SysctlGuard &) = delete;
    SysctlGuard &operator=(const SysctlGuard &) = delete;
    bool usable() const { return !saved_.empty() && access(path_.c_str(), W_OK) == 0; }
    bool set(const std::string &value) const { return write_value(value); }
    void restore() const {
        if (!saved_.empty()) write_value(saved_);
    }

private:
    bool write_value(const std::string &value) const {
        std::ofstream f(path_);
        f << value << "\n";
        f.flush();
        return static_cast<bool>(f);
    }
    std::string path_;
    std::string saved_;
    int lock_ = -1;
};

inline constexpr const char *max_queued_events = "/proc/sys/fs/inotify/max_queued_events";

// Directories top/i/j for i < outer, j < inner.
inline void make_wide_tree(const std::string &top, int outer, int inner) {
    must(mkdir(top.c_str(), 0755) == 0 || errno == EEXIST, "mkdir " + top);
    for (int i = 0; i < outer; ++i) {
        const std::string a = top + "/" + std::to_string(i);
        must(mkdir(a.c_str(), 0755) == 0, "mkdir " + a);
        for (int j = 0; j < inner; ++j) {
            const std::string b = a + "/" + std::to_string(j);
            must(mkdir(b.c_str(), 0755) == 0, "mkdir " + b);
        }
    }
}

// The lines of out, sorted.
inline std::vector<std::string> sorted_lines(const std::string &out) {
    std::vector<std::string> v = lines(out);
    std::sort(v.begin(), v.end());
    return v;
}

}  // namespace e2e
