// The filesystems the fanotify backend marks: the root's own, and every
// other one mounted at or beneath the root, one filesystem mark each.
//
// A filesystem mark sees the whole filesystem but only that one: whatever is
// mounted beneath the root needs a mark of its own, and the mounts of the
// namespace change while the monitor runs. The mount table says which
// filesystems lie beneath the root; each is marked through a descriptor on
// its mount point, opened only once the table's mount is found there (a
// mount covered by a later one, or a path that now leads elsewhere, is not
// it). A filesystem that cannot be marked (one without file handles, such
// as proc or sysfs, or one the monitor cannot enter) is said once, on
// standard error and as a notice, for as long as it stays mounted.
//
// No descriptor on a mount beneath the root is kept: one would keep it
// busy, and its unmounting would fail. The handles of such a filesystem are
// resolved through its mount point, opened for each resolution of a
// directory not remembered.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "backend/fanotify/fanotify_paths.h"
#include "common/fd.h"
#include "common/mountinfo.h"

// The mounts of one filesystem at or beneath a root, in the order to try
// them: those that show the whole filesystem first, then the table's order.
struct MountGroup {
    dev_t dev = 0;
    std::vector<const MountEntry *> mounts;
};

// The filesystems other than root_dev that table mounts at or beneath root,
// in the order the table first names them.
std::vector<MountGroup> mounts_beneath(const std::vector<MountEntry> &table, std::string_view root,
                                       dev_t root_dev);

class FanMounts final : public MountDirs {
public:
    // group: the fanotify group; root: the watch root; root_fd: a descriptor
    // on the root's filesystem, marked already; mask: what a mark asks for.
    // None is owned. False when the mount table cannot be opened: only the
    // root's filesystem is then marked, and that is said.
    bool start(int group, std::string root, int root_fd, uint64_t mask);
    // Reads the mount table and brings the marks in line with it: a
    // filesystem newly mounted beneath the root is marked (or said to be
    // unwatchable), one no longer mounted there is unmarked. True when a
    // filesystem was marked or unmarked.
    bool sync();
    // The mount table, to poll for POLLPRI; -1 when it is not open.
    int poll_fd() const { return table_.poll_fd(); }
    // True when the mount table changed since it was last polled.
    bool changed() const { return table_.changed(); }
    // The filesystems marked, the root's included.
    size_t marked() const;

    int mount_fd(uint64_t fsid, UniqueFd &hold) override;
    void reset();

private:
    struct Fs {
        uint64_t fsid = 0;
        uint64_t mount_id = 0;  // the mount its handles are resolved through
        std::string point;      // where that mount was, when last read
        bool marked = false;    // else refused, and said
    };

    // Marks the filesystem of group g, or says why it cannot be; nothing
    // when none of its mounts is found where the table has it.
    void add(const MountGroup &g);
    // Takes the mark off the filesystem dev, through any mount of it in
    // table.
    void remove(dev_t dev, const std::vector<MountEntry> &table) const;
    // Finds the mount fs is resolved through anew in the table, after its
    // mount point was not where it was.
    bool refresh(Fs &fs) const;

    // Remembers that the filesystem fsid was unmarked.
    void retire(uint64_t fsid);

    MountTable table_;
    int group_ = -1;
    int root_fd_ = -1;
    uint64_t root_fsid_ = 0;
    uint64_t mask_ = 0;
    dev_t root_dev_ = 0;       // of the root's filesystem, as stat gives it
    uint64_t root_mount_ = 0;  // the id of the root's mount, 0 when not known
    std::string root_;
    std::unordered_map<dev_t, Fs> fs_;
    // The ids of the filesystems unmarked last, at most max_retired.
    std::deque<uint64_t> retired_;
    static constexpr size_t max_retired = 256;
};
