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
#include "sysctl_guard.h"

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

using tst::max_queued_events;
using tst::SysctlGuard;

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
