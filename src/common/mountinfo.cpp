/*
 * Turns the text of the mount table into entries and compares two such tables. MountTable keeps
 * the descriptor: changed polls it, and read fetches the text and hands it to parse_mountinfo,
 * which splits it into lines and drops those that parse_line refuses. Two tables taken at
 * different times then go to mount_points_changed, which matches mounts by id and reports where
 * they differ.
 */
#include "common/mountinfo.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "common/path.h"

namespace {

// The fields of a line up to the separator "-" (there are optional fields
// of any number before it), and the two after it that are used.
constexpr size_t fixed_fields = 6;  // id parent major:minor root point options

bool is_octal(char c) { return c >= '0' && c <= '7'; }

template <typename T>
bool number(std::string_view s, T &out) {
    // The whole field must be the number: from_chars would stop at the "x" of "12x" and still
    // succeed, which the check of the end pointer refuses.
    if (s.empty()) return false;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc{} && r.ptr == s.data() + s.size();
}

bool device(std::string_view s, dev_t &out) {
    const size_t colon = s.find(':');
    unsigned maj = 0, min = 0;
    if (colon == std::string_view::npos || !number(s.substr(0, colon), maj) ||
        !number(s.substr(colon + 1), min))
        return false;
    out = makedev(maj, min);
    return true;
}

// The next field of line at pos, separated by single spaces: the kernel
// escapes every space inside one.
std::string_view next_field(std::string_view line, size_t &pos) {
    if (pos > line.size()) return {};
    // For the last field find gives npos, cut back here to the line's size. pos then ends one past
    // the size, which marks the line as used up: in "a b" it goes 0, 2, 4.
    const size_t end = std::min(line.find(' ', pos), line.size());
    const std::string_view f = line.substr(pos, end - pos);
    pos = end + 1;
    return f;
}

bool parse_line(std::string_view line, MountEntry &m) {
    size_t pos = 0;
    std::string_view f[fixed_fields];
    for (std::string_view &x : f) {
        x = next_field(line, pos);
        if (x.empty()) return false;
    }
    // Optional fields ("shared:1", "master:2" ...) until the lone "-".
    for (;;) {
        // A line that ends before the separator is refused; without this test the loop would not
        // end, as next_field gives empty fields from here on.
        if (pos > line.size()) return false;
        if (next_field(line, pos) == "-") break;
    }
    const std::string_view fstype = next_field(line, pos);
    if (fstype.empty()) return false;
    // The numbers are parsed into m directly, so after a false return m may be half filled and
    // must be dropped.
    if (!number(f[0], m.id) || !number(f[1], m.parent) || !device(f[2], m.dev)) return false;
    if (!unescape_mount_field(f[3], m.root) || !unescape_mount_field(f[4], m.point) ||
        !unescape_mount_field(fstype, m.fstype))
        return false;
    return !m.point.empty() && m.point[0] == '/';
}

}  // namespace

bool unescape_mount_field(std::string_view field, std::string &out) {
    out.clear();
    out.reserve(field.size());
    for (size_t i = 0; i < field.size(); ++i) {
        const char c = field[i];
        // A first digit of at most 3 keeps the value within a byte (\377 is 255). A backslash
        // without three such digits after it is copied as it stands.
        if (c == '\\' && field.size() - i > 3 && is_octal(field[i + 1]) && is_octal(field[i + 2]) &&
            is_octal(field[i + 3]) && field[i + 1] <= '3') {
            // For \040 this is 0 * 64 + 4 * 8 + 0 = 32, a space.
            const int v = (field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0');
            out += static_cast<char>(v);
            i += 3;
        } else {
            out += c;
        }
        // Catches a NUL whether it came raw or as \000. out is never empty here, since either
        // branch has just added a byte.
        if (out.back() == '\0') return false;
    }
    return true;
}

std::vector<MountEntry> parse_mountinfo(std::string_view text) {
    std::vector<MountEntry> mounts;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        // A last line without a newline is still parsed, and the text then becomes empty, which
        // ends the loop.
        text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
        MountEntry m;
        if (parse_line(line, m)) mounts.push_back(std::move(m));
    }
    return mounts;
}

namespace {

// The ids of table, sorted.
std::vector<uint64_t> ids_of(const std::vector<MountEntry> &table) {
    std::vector<uint64_t> ids;
    ids.reserve(table.size());
    for (const MountEntry &m : table) ids.push_back(m.id);
    // append_missing looks the ids up by binary search, which needs this order.
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Appends the points strictly beneath root of the mounts of table whose ids
// are not in others, each once.
void append_missing(const std::vector<MountEntry> &table, const std::vector<uint64_t> &others,
                    std::string_view root, std::vector<std::string> &out) {
    for (const MountEntry &m : table) {
        if (std::binary_search(others.begin(), others.end(), m.id)) continue;
        const std::optional<std::string_view> rel = path::beneath(m.point, root);
        // An empty rel is root itself, which is left out. Several mounts can share one point, so
        // it is looked for in out first, which also covers the points an earlier call added.
        if (rel && !rel->empty() && std::find(out.begin(), out.end(), m.point) == out.end())
            out.push_back(m.point);
    }
}

}  // namespace

std::vector<std::string> mount_points_changed(const std::vector<MountEntry> &before,
                                              const std::vector<MountEntry> &now, std::string_view root) {
    std::vector<std::string> points;
    // Run in both directions: a mount replaced by another at the same point shows up in both calls
    // but is listed once.
    append_missing(now, ids_of(before), root, points);
    append_missing(before, ids_of(now), root, points);
    return points;
}

bool MountTable::open() {
    fd_.reset(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    return is_open();
}

bool MountTable::changed() const {
    if (!fd_) return false;
    // The zero timeout makes this return at once; a failed poll counts as no change.
    pollfd p{fd_.get(), POLLPRI, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLPRI | POLLERR)) != 0;
}

bool MountTable::read(std::vector<MountEntry> &out) const {
    // The descriptor stays open between reads, so its offset is at the end of the last one.
    if (!fd_ || lseek(fd_.get(), 0, SEEK_SET) != 0) return false;
    std::string text;
    char buf[16384];
    for (;;) {
        const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    // Assigned only once the whole text is in, so a failed read leaves out as it was.
    out = parse_mountinfo(text);
    return true;
}
