#include "backend/fanotify/fan_mounts.h"

#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/path.h"
#include "escape.h"
#include "frontend.h"
#include "run_notice.h"

namespace {

// The filesystem id fanotify gives the records of the filesystem fd is on.
uint64_t fsid_of(int fd) {
    struct statfs sf {};
    if (fstatfs(fd, &sf) != 0) return 0;
    uint64_t id = 0;
    static_assert(sizeof sf.f_fsid == sizeof id);
    memcpy(&id, &sf.f_fsid, sizeof id);
    return id;
}

// True when fd lies on mount m itself, not on one that covers it or on
// another place the path now leads to. A kernel that gives no mount id
// (before 5.8) is asked for the filesystem only.
bool on_mount(int fd, const MountEntry &m) {
    struct statx sx {};
    if (statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) == 0 && (sx.stx_mask & STATX_MNT_ID) != 0)
        return sx.stx_mnt_id == m.id;
    struct stat st {};
    return fstat(fd, &st) == 0 && st.st_dev == m.dev;
}

// A descriptor (O_PATH) on the mount point of m, when m is what lies there;
// else -1 and errno (ESTALE: something else lies there). A link on the way
// cannot mislead it: only m itself is accepted.
int open_mount(const MountEntry &m) {
    UniqueFd fd(open(m.point.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return -1;
    if (!on_mount(fd.get(), m)) {
        errno = ESTALE;
        return -1;
    }
    return fd.release();
}

// A descriptor that fanotify_mark takes, reopened from the O_PATH one: only
// a directory or a regular file (a file mounted on its own) is opened, so
// that no device is opened by mistake. -1 and errno when none.
int open_markable(int path_fd) {
    struct stat st {};
    if (fstat(path_fd, &st) != 0) return -1;
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    const std::string self = "/proc/self/fd/" + std::to_string(path_fd);
    return open(self.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

// True when err says that the mount point was not found as the table had
// it: gone meanwhile, or covered by another mount.
bool absent(int err) { return err == ENOENT || err == ESTALE || err == ENOTDIR || err == ELOOP; }

void warn_unmarked(const MountEntry &m, int err, bool opened) {
    if (!opened) {
        fprintf(stderr, "Warning: cannot watch %s: %s\n", escaped(m.point).c_str(), strerror(err));
        notice_unwatched(m.point.c_str(), err);
        return;
    }
    const std::string why = "fanotify cannot mark its filesystem (" + m.fstype + ")";
    fprintf(stderr, "Warning: cannot watch %s: %s: %s\n", escaped(m.point).c_str(), escaped(why).c_str(),
            strerror(err));
    notice_unwatched(m.point.c_str(), err, why.c_str());
}

}  // namespace

std::vector<MountGroup> mounts_beneath(const std::vector<MountEntry> &table, std::string_view root,
                                       dev_t root_dev) {
    std::vector<MountGroup> groups;
    for (const MountEntry &m : table) {
        if (m.dev == root_dev || !path::is_within(m.point, root)) continue;
        auto g =
            std::find_if(groups.begin(), groups.end(), [&m](const MountGroup &x) { return x.dev == m.dev; });
        if (g == groups.end()) g = groups.insert(groups.end(), MountGroup{m.dev, {}});
        g->mounts.push_back(&m);
    }
    for (MountGroup &g : groups)
        std::stable_partition(g.mounts.begin(), g.mounts.end(),
                              [](const MountEntry *m) { return m->root == "/"; });
    return groups;
}

bool FanMounts::start(int group, std::string root, int root_fd, uint64_t mask) {
    group_ = group;
    root_ = std::move(root);
    root_fd_ = root_fd;
    mask_ = mask;
    root_fsid_ = fsid_of(root_fd);
    struct stat st {};
    root_dev_ = fstat(root_fd, &st) == 0 ? st.st_dev : 0;
    struct statx sx {};
    root_mount_ =
        statx(root_fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) == 0 && (sx.stx_mask & STATX_MNT_ID) != 0
            ? sx.stx_mnt_id
            : 0;
    fs_.clear();
    retired_.clear();
    if (!table_.open()) {
        fprintf(stderr, "Warning: cannot read the mount table (%s): only the filesystem of %s is watched\n",
                strerror(errno), escaped(root_).c_str());
        return false;
    }
    sync();
    return true;
}

void FanMounts::add(const MountGroup &g) {
    if (one_file_system()) {
        // -x: left out, and said once per mount point; kept as refused, so
        // that it is not asked again while it stays mounted.
        for (const MountEntry *m : g.mounts) note_other_filesystem(m->point.c_str());
        fs_[g.dev] = Fs{0, g.mounts.front()->id, g.mounts.front()->point, false};
        return;
    }
    const MountEntry *refused = nullptr;
    int err = 0;
    bool opened = false;
    for (const MountEntry *m : g.mounts) {
        const UniqueFd at(open_mount(*m));
        const UniqueFd fd(at ? open_markable(at.get()) : -1);
        if (fd && fanotify_mark(group_, FAN_MARK_ADD | FAN_MARK_FILESYSTEM, mask_, fd.get(), nullptr) == 0) {
            const uint64_t fsid = fsid_of(fd.get());
            fs_[g.dev] = Fs{fsid, m->id, m->point, true};
            retired_.erase(std::remove(retired_.begin(), retired_.end(), fsid), retired_.end());
            return;
        }
        if (absent(errno) && !fd) continue;
        if (refused == nullptr) {
            refused = m;
            err = errno;
            opened = static_cast<bool>(fd);
        }
    }
    if (refused == nullptr) return;  // not where the table has it: covered, or gone meanwhile
    warn_unmarked(*refused, err, opened);
    fs_[g.dev] = Fs{0, refused->id, refused->point, false};
}

void FanMounts::remove(dev_t dev, const std::vector<MountEntry> &table) const {
    for (const MountEntry &m : table) {
        if (m.dev != dev) continue;
        const UniqueFd at(open_mount(m));
        const UniqueFd fd(at ? open_markable(at.get()) : -1);
        if (fd && fanotify_mark(group_, FAN_MARK_REMOVE | FAN_MARK_FILESYSTEM, mask_, fd.get(), nullptr) == 0)
            return;
    }
    // Mounted nowhere the monitor can reach: the mark goes with the
    // filesystem.
}

bool FanMounts::sync() {
    std::vector<MountEntry> table;
    if (!table_.read(table)) return false;
    // The table names a filesystem by its superblock's device, which stat
    // does not give for every filesystem (a btrfs subvolume has a device of
    // its own): the root's mount in the table says which one it is.
    dev_t root_dev = root_dev_;
    for (const MountEntry &m : table)
        if (root_mount_ != 0 && m.id == root_mount_) root_dev = m.dev;
    const std::vector<MountGroup> groups = mounts_beneath(table, root_, root_dev);
    bool changed = false;
    for (auto it = fs_.begin(); it != fs_.end();) {
        const dev_t dev = it->first;
        if (std::any_of(groups.begin(), groups.end(), [dev](const MountGroup &g) { return g.dev == dev; })) {
            ++it;
            continue;
        }
        if (it->second.marked) {
            remove(dev, table);
            retire(it->second.fsid);
            changed = true;
        }
        it = fs_.erase(it);
    }
    for (const MountGroup &g : groups) {
        const auto it = fs_.find(g.dev);
        if (it == fs_.end()) {
            add(g);
            changed = changed || fs_.count(g.dev) != 0;
            continue;
        }
        // Still mounted beneath the root: resolved through a mount of it
        // that is still there.
        Fs &fs = it->second;
        const auto same = std::find_if(g.mounts.begin(), g.mounts.end(),
                                       [&fs](const MountEntry *m) { return m->id == fs.mount_id; });
        const MountEntry *m = same != g.mounts.end() ? *same : g.mounts.front();
        changed = changed || (fs.marked && (m->id != fs.mount_id || m->point != fs.point));
        fs.mount_id = m->id;
        fs.point = m->point;
    }
    return changed;
}

size_t FanMounts::marked() const {
    size_t n = root_fd_ >= 0 ? 1 : 0;
    for (const auto &[dev, fs] : fs_) n += fs.marked ? 1 : 0;
    return n;
}

bool FanMounts::refresh(Fs &fs) const {
    std::vector<MountEntry> table;
    if (!table_.read(table)) return false;
    for (const MountEntry &m : table) {
        if (m.id != fs.mount_id || m.point == fs.point) continue;
        fs.point = m.point;
        return true;
    }
    return false;
}

int FanMounts::mount_fd(uint64_t fsid, UniqueFd &hold) {
    if (fsid == root_fsid_) return root_fd_;
    for (auto &[dev, fs] : fs_) {
        if (!fs.marked || fs.fsid != fsid) continue;
        // A directory above the mount point may have been renamed: the
        // table then has it at its new place.
        for (int attempt = 0; attempt < 2; ++attempt) {
            MountEntry m;
            m.id = fs.mount_id;
            m.dev = dev;
            m.point = fs.point;
            // open_by_handle_at refuses an O_PATH descriptor. The monitor's
            // own opening is an event, which it does not report.
            const UniqueFd at(open_mount(m));
            hold.reset(at ? open_markable(at.get()) : -1);
            if (hold) return hold.get();
            if (attempt == 0 && !refresh(fs)) break;
        }
        return -1;
    }
    // Not one of the filesystems mounted beneath the root: one the root's
    // mark covers under an id of its own (a btrfs subvolume of the root's
    // filesystem), resolved through the root's mount. Never one that was
    // unmounted from beneath the root: its handles might name some object of
    // the root's filesystem.
    return std::find(retired_.begin(), retired_.end(), fsid) != retired_.end() ? -1 : root_fd_;
}

void FanMounts::retire(uint64_t fsid) {
    // Only records queued around the unmount carry the id: the latest ones
    // are enough.
    if (retired_.size() >= max_retired) retired_.pop_front();
    retired_.push_back(fsid);
}

void FanMounts::reset() {
    table_.close();
    fs_.clear();
    retired_.clear();
    group_ = root_fd_ = -1;
    root_fsid_ = 0;
    root_.clear();
}
