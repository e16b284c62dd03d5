/*
 * Fetches a process's stat line with a single read and picks values out by their position after
 * the command name. parse_proc_stat cuts the line at the parentheses, field_after_name finds a
 * position, and number accepts it only as a complete integer. The parent and start time are
 * required, while the state and memory fields have fallbacks.
 */
#include "common/proc_stat.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>

#include "common/fd.h"

namespace {

// The n-th field after the name (state is the first), or empty.
std::string_view field_after_name(std::string_view rest, int n) {
    size_t at = 0;
    for (int i = 1;; ++i) {
        while (at < rest.size() && rest[at] == ' ') ++at;
        const size_t end = rest.find(' ', at);
        const std::string_view f =
            rest.substr(at, end == std::string_view::npos ? rest.size() - at : end - at);
        // A field that no space follows is the last one: it is returned when it is the one asked
        // for, with its newline if there is one, and a request beyond it gives empty.
        if (i == n || end == std::string_view::npos) return i == n ? f : std::string_view{};
        at = end;
    }
}

template <typename T>
bool number(std::string_view s, T &out) {
    if (s.empty()) return false;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    // Digits followed by anything else are refused, as is a value too large for T: "12x" stops at
    // "x", short of the end.
    return r.ec == std::errc{} && r.ptr == s.data() + s.size();
}

}  // namespace

bool parse_proc_stat(std::string_view text, ProcStat &out) {
    const size_t open = text.find('(');
    const size_t close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return false;
    const std::string_view rest = text.substr(close + 1);
    // Fields after the name: state (1), ppid (2), ..., starttime (20).
    if (!number(field_after_name(rest, 2), out.ppid)) return false;
    // When the line ends with the start time, the field still carries the newline, which number
    // would refuse.
    std::string_view start = field_after_name(rest, 20);
    while (!start.empty() && start.back() == '\n') start.remove_suffix(1);
    if (!number(start, out.start_time)) return false;
    out.name.assign(text.substr(open + 1, close - open - 1));
    // state (1), vsize (21), startcode (24), startstack (26).
    const std::string_view state = field_after_name(rest, 1);
    out.state = state.size() == 1 ? state[0] : '\0';
    // The caller may pass an out already filled for another process, so a field that fails is
    // reset rather than left.
    if (!number(field_after_name(rest, 21), out.vsize)) out.vsize = 0;
    if (!number(field_after_name(rest, 24), out.start_code)) out.start_code = 0;
    if (!number(field_after_name(rest, 26), out.start_stack)) out.start_stack = 0;
    return true;
}

bool read_proc_stat(int32_t pid, ProcStat &out) {
    if (pid <= 0) return false;
    char path[32];
    // to_chars writes no terminating zero, hence the append up to r.ptr.
    const auto r = std::to_chars(path, path + sizeof path - 1, pid);
    std::string p = "/proc/";
    p.append(path, r.ptr);
    p += "/stat";
    UniqueFd f(open(p.c_str(), O_RDONLY | O_CLOEXEC));
    if (!f) return false;
    // The name is at most 16 bytes and the numbers are short: the whole
    // line fits.
    char buf[1024];
    const ssize_t n = read(f.get(), buf, sizeof buf);
    return n > 0 && parse_proc_stat(std::string_view(buf, static_cast<size_t>(n)), out);
}
