// The mount table of the monitor's mount namespace, as /proc/self/mountinfo
// gives it, and a descriptor on that file that tells when the table changed.
//
// Every byte of the table is hostile: a mount point is a path any user who
// may mount (a FUSE mount, a user namespace) chooses. The kernel escapes a
// space, a tab, a newline and a backslash in a path as a backslash and three
// octal digits; the parser undoes exactly that, and a line that does not
// have the fields of a mount, or whose path would hold a NUL, is skipped
// whole rather than half taken.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/fd.h"

struct MountEntry {
    uint64_t id = 0;      // the mount's id, unique while it is mounted
    uint64_t parent = 0;  // the id of the mount it lies on
    dev_t dev = 0;        // the filesystem's st_dev
    std::string root;     // what of the filesystem the mount shows
    std::string point;    // where it is mounted, an absolute path
    std::string fstype;   // the filesystem type, with any subtype ("fuse.sshfs")
};

// The mounts of a mountinfo text, in its order (a mount comes after the one
// it lies on).
std::vector<MountEntry> parse_mountinfo(std::string_view text);
// The mount points strictly beneath root where the mounts of now differ
// from those of before (by id): of the mounts made since, in now's order,
// then of those gone since, each point once.
std::vector<std::string> mount_points_changed(const std::vector<MountEntry> &before,
                                              const std::vector<MountEntry> &now, std::string_view root);
// One field of the table with the kernel's octal escapes undone. False when
// the result would hold a NUL.
bool unescape_mount_field(std::string_view field, std::string &out);

// /proc/self/mountinfo, kept open: the kernel marks it POLLPRI (and POLLERR)
// whenever a mount is made, moved or taken away in the namespace.
class MountTable {
public:
    // Opens the table; false when it cannot be (no /proc).
    bool open();
    bool is_open() const { return static_cast<bool>(fd_); }
    // The descriptor to poll for POLLPRI; -1 when closed.
    int poll_fd() const { return fd_.get(); }
    // True when the table changed since the last poll of it (this one
    // included); a poll that found a change marks it seen.
    bool changed() const;
    // Reads the whole table now into out. False when it cannot be read.
    bool read(std::vector<MountEntry> &out) const;
    void close() { fd_.reset(); }

private:
    UniqueFd fd_;
};
