/*
 * Collects the facts of one process through its open /proc directory and keeps a running total of
 * the memory they take. read_proc_facts() drives the work: read_exe() takes the link's target,
 * read_proc_file() fetches the raw bytes of the two text files, and take_cmdline() and
 * parse_cgroup() turn those into facts. A step that fails leaves its own known flag false and does
 * not stop the others.
 */
#include "backend/fanotify/proc_facts.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <vector>

#include "common/fd.h"

namespace {

// The sum of counted_ over the facts alive. It is atomic, so facts can be counted and destroyed on
// different threads without a lock.
std::atomic<size_t> held_bytes{0};

// The most bytes of /proc/PID/cgroup read: one line per hierarchy, a few
// dozen of them on the most mixed systems. A longer file is not known.
constexpr size_t max_cgroup_file = 64 * 1024;
// The longest executable path taken: the kernel names none longer than a
// page.
constexpr size_t max_exe_bytes = 8192;

}  // namespace

// A result of limit + 1 bytes tells the caller that the file is longer than limit. After false,
// out may hold leftover bytes and must not be used; an empty file gives true and an empty out.
bool read_proc_file(int dir, const char *name, size_t limit, std::string &out) {
    UniqueFd f(openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!f) return false;
    out.resize(limit + 1);
    size_t got = 0;
    while (got < out.size()) {
        const ssize_t n = read(f.get(), out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    out.resize(got);
    return true;
}

namespace {

bool read_exe(int dir, std::string &out) {
    std::vector<char> buf(max_exe_bytes + 1);
    const ssize_t n = readlinkat(dir, "exe", buf.data(), buf.size());
    // A path as long as the buffer may have been cut: not known.
    if (n <= 0 || static_cast<size_t>(n) > max_exe_bytes) return false;
    out.assign(buf.data(), static_cast<size_t>(n));
    return true;
}

// One line of /proc/PID/cgroup: its ID, its controllers and its path.
bool parse_cgroup_line(std::string_view line, unsigned &id, std::string_view &controllers,
                       std::string_view &path) {
    // Only the first two colons separate fields, so a path may hold more: "4:cpu,cpuacct:/a:b"
    // gives 4, "cpu,cpuacct" and "/a:b".
    const size_t first = line.find(':');
    if (first == std::string_view::npos) return false;
    const size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) return false;
    const std::string_view digits = line.substr(0, first);
    const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (digits.empty() || r.ec != std::errc{} || r.ptr != digits.data() + digits.size()) return false;
    controllers = line.substr(first + 1, second - first - 1);
    path = line.substr(second + 1);
    return !path.empty() && path.front() == '/';
}

bool names_systemd(std::string_view controllers) {
    for (size_t at = 0; at <= controllers.size();) {
        size_t end = controllers.find(',', at);
        if (end == std::string_view::npos) end = controllers.size();
        // Whole entries are compared, so "name=systemd2" does not match.
        if (controllers.substr(at, end - at) == "name=systemd") return true;
        at = end + 1;
    }
    return false;
}

}  // namespace

ProcFacts::~ProcFacts() { held_bytes -= counted_; }

void ProcFacts::count() {
    // The earlier amount comes off first, so a repeated call does not count twice. The destructor
    // takes off the stored amount, not a new sum, which keeps the total balanced.
    held_bytes -= counted_;
    counted_ = sizeof *this + exe.capacity() + cmdline.capacity() + cgroup.capacity();
    held_bytes += counted_;
}

size_t proc_facts_held() { return held_bytes.load(); }

std::optional<std::string> parse_cgroup(std::string_view text) {
    // The final newline guarantees that the search for a line's end below succeeds.
    if (text.empty() || text.back() != '\n') return std::nullopt;
    std::vector<unsigned> ids;
    std::optional<std::string_view> v2, systemd;
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find('\n', at);
        unsigned id = 0;
        std::string_view controllers, path;
        if (!parse_cgroup_line(text.substr(at, end - at), id, controllers, path)) return std::nullopt;
        for (const unsigned seen : ids)
            if (seen == id) return std::nullopt;
        ids.push_back(id);
        if (id == 0 && controllers.empty()) v2 = path;
        if (names_systemd(controllers)) systemd = path;
        at = end + 1;
    }
    if (v2) return std::string(*v2);
    if (systemd) return std::string(*systemd);
    return std::nullopt;
}

void take_cmdline(std::string_view read, ProcFacts &f) {
    if (read.empty()) return;
    f.cmdline_known = true;
    f.cmdline_cut = read.size() > max_cmdline_bytes;
    f.cmdline.assign(read.substr(0, max_cmdline_bytes));
    // Each argument ends with a NUL; a cut one, or a process that rewrote
    // its arguments, is given one.
    if (f.cmdline.back() == '\0') return;
    if (f.cmdline.size() < max_cmdline_bytes) {
        f.cmdline += '\0';
        return;
    }
    // At the bound there is no room to append, so the last byte kept gives way to the NUL. That
    // loses a byte even when exactly 4096 were read, hence the cut flag.
    f.cmdline.back() = '\0';
    f.cmdline_cut = true;
}

std::shared_ptr<const ProcFacts> read_proc_facts(int dir) {
    auto f = std::make_shared<ProcFacts>();
    f->exe_known = read_exe(dir, f->exe);
    std::string text;
    if (read_proc_file(dir, "cmdline", max_cmdline_bytes, text)) take_cmdline(text, *f);
    // Unlike a long command line, a cgroup file over its bound is dropped whole.
    if (read_proc_file(dir, "cgroup", max_cgroup_file, text) && text.size() <= max_cgroup_file) {
        if (std::optional<std::string> c = parse_cgroup(text)) {
            f->cgroup = std::move(*c);
            f->cgroup_known = true;
        }
    }
    if (!f->exe_known && !f->cmdline_known && !f->cgroup_known) return nullptr;
    f->count();
    return f;
}
