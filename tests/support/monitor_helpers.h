// Helpers shared by the end-to-end tests of the inotify monitor: readiness,
// fixtures and kernel settings put back after a test (the expected report
// lines come from report_lines.h).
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

#include "report_lines.h"
#include "run.h"
#include "sysctl_guard.h"

namespace e2e {

inline void must(bool ok, const std::string &what) {
    if (!ok) throw std::runtime_error(what + ": " + strerror(errno));
}

// Waits until the monitor holds n watches; says why not otherwise (its
// standard error names the per-user watch limit when that is what ran out).
inline ::testing::AssertionResult ready(Monitor &m, size_t n, std::chrono::milliseconds limit = 20s) {
    if (m.wait_watches(n, limit)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << m.watches() << " of " << n << " watches; stderr: " << m.err();
}

// Waits until the monitor holds n watches and is done with its start-up: the
// root is watched before it is listed, so a directory made right after that
// watch may still be found by the listing and walked quietly with all it
// holds (its own creation is still reported: the kernel queued it).
inline ::testing::AssertionResult started(Monitor &m, size_t n, std::chrono::milliseconds limit = 20s) {
    if (!m.wait_watches(n, limit))
        return ::testing::AssertionFailure() << m.watches() << " of " << n << " watches; stderr: " << m.err();
    if (m.wait_idle(limit)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "never idle after its start-up; stderr: " << m.err();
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
