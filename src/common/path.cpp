/*
 * Builds, splits and compares paths as plain text around "/", and packs a time into one integer.
 * push and append_joined follow the same joining rule, and beneath lets is_within settle the
 * component boundary before it cuts anything off. The functions that return a std::string_view
 * give a piece of their argument or a literal, so the argument's storage must outlive the result.
 */
#include "common/path.h"

#include <sys/time.h>

namespace path {

void append_joined(std::string &out, std::string_view dir, std::string_view name) {
    out.append(dir);
    if (name.empty()) return;
    if (dir != "/") out += '/';
    out.append(name);
}

void push(std::string &p, std::string_view name) {
    if (name.empty()) return;
    if (p != "/") p += '/';
    p.append(name);
}

std::string join(std::string_view dir, std::string_view name) {
    std::string out;
    out.reserve(dir.size() + 1 + name.size());
    append_joined(out, dir, name);
    return out;
}

std::string_view parent(std::string_view p) {
    const size_t slash = p.rfind('/');
    if (slash == std::string_view::npos) return ".";
    if (slash == 0) return "/";
    return p.substr(0, slash);
}

std::string_view base_name(std::string_view p) {
    const size_t slash = p.rfind('/');
    return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

bool is_within(std::string_view p, std::string_view dir) {
    if (dir.empty() || !p.starts_with(dir)) return false;
    // A dir ending in "/", such as the root, has its boundary inside the match. Past this line p
    // is longer than dir, so the index below is in range.
    if (p.size() == dir.size() || dir.back() == '/') return true;
    return p[dir.size()] == '/';
}

std::optional<std::string_view> beneath(std::string_view p, std::string_view dir) {
    if (!is_within(p, dir)) return std::nullopt;
    p.remove_prefix(dir.size());
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    return p;
}

std::string_view without_dot(std::string_view p) {
    for (;;) {
        if (p == ".") return {};
        if (!p.starts_with("./")) return p;
        p.remove_prefix(2);
        while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    }
}

}  // namespace path

uint64_t encode_time(int64_t seconds, int64_t microseconds) {
    // Microseconds below 1,000,000 fit in 20 bits, so encoded times sort as times do: 1 s and 5 µs
    // give 1048576 + 5 = 1048581.
    return (static_cast<uint64_t>(seconds) << 20) | static_cast<uint64_t>(microseconds);
}

uint64_t encoded_now() {
    struct timeval tv {};
    gettimeofday(&tv, nullptr);
    return encode_time(tv.tv_sec, tv.tv_usec);
}
