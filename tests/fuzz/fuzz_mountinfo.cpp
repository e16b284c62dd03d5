// Fuzz target of the mount table's parser: any bytes, read as
// /proc/self/mountinfo. Every mount taken has an absolute mount point, no
// field holds a NUL, a mount written back the way the kernel escapes it
// reads back the same, the filesystems chosen beneath a root lie beneath
// it, each once, and the changes between two tables are named beneath the
// root, each once.
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/fanotify/fan_mounts.h"
#include "common/mountinfo.h"
#include "common/path.h"

namespace {

[[noreturn]] void fail(const char *what) {
    fprintf(stderr, "property broken: %s\n", what);
    abort();
}

// A field as the kernel writes it: a space, a tab, a newline and a
// backslash as three octal digits.
std::string escape(std::string_view s) {
    std::string out;
    for (const char c : s) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
            const auto u = static_cast<unsigned char>(c);
            out += '\\';
            out += static_cast<char>('0' + (u >> 6));
            out += static_cast<char>('0' + ((u >> 3) & 7));
            out += static_cast<char>('0' + (u & 7));
        } else {
            out += c;
        }
    }
    return out;
}

std::string written(const MountEntry &m) {
    return std::to_string(m.id) + " " + std::to_string(m.parent) + " " + std::to_string(major(m.dev)) + ":" +
           std::to_string(minor(m.dev)) + " " + escape(m.root) + " " + escape(m.point) + " rw - " +
           escape(m.fstype) + " src rw\n";
}

bool same(const MountEntry &a, const MountEntry &b) {
    return a.id == b.id && a.parent == b.parent && a.dev == b.dev && a.root == b.root && a.point == b.point &&
           a.fstype == b.fstype;
}

void check_entry(const MountEntry &m) {
    if (m.point.empty() || m.point[0] != '/') fail("a mount point that is not absolute");
    for (const std::string *f : {&m.root, &m.point, &m.fstype})
        if (f->find('\0') != std::string::npos) fail("a NUL in a field");
    const std::vector<MountEntry> back = parse_mountinfo(written(m));
    if (back.size() != 1 || !same(back[0], m)) fail("a mount written back reads back otherwise");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    const std::vector<MountEntry> table = parse_mountinfo(text);
    if (table.size() > static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1)
        fail("more mounts than lines");
    for (const MountEntry &m : table) check_entry(m);
    if (table.empty()) return 0;
    const std::string &root = table.front().point;
    const std::vector<MountGroup> groups = mounts_beneath(table, root, table.front().dev);
    for (size_t i = 0; i < groups.size(); ++i) {
        if (groups[i].mounts.empty() || groups[i].dev == table.front().dev) fail("an empty or root group");
        for (size_t j = 0; j < i; ++j)
            if (groups[j].dev == groups[i].dev) fail("a filesystem in two groups");
        for (const MountEntry *m : groups[i].mounts)
            if (m->dev != groups[i].dev || !path::is_within(m->point, root))
                fail("a mount in the wrong group");
    }
    // A table compared with itself changed nowhere; against none, it
    // changed at mount points strictly beneath the root only, each once.
    if (!mount_points_changed(table, table, root).empty()) fail("a table differs from itself");
    const std::vector<std::string> points = mount_points_changed({}, table, root);
    for (size_t i = 0; i < points.size(); ++i) {
        const std::optional<std::string_view> rel = path::beneath(points[i], root);
        if (!rel || rel->empty()) fail("a change named at or outside the root");
        if (std::find(points.begin(), points.begin() + static_cast<std::ptrdiff_t>(i), points[i]) !=
            points.begin() + static_cast<std::ptrdiff_t>(i))
            fail("a mount point named twice");
    }
    return 0;
}
