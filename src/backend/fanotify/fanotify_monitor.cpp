#include "backend/fanotify/fanotify_monitor.h"

#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <vector>

#include "backend/fanotify/fanotify_split.h"
#include "common/path.h"
#include "run_notice.h"
#include "stats_run.h"
#include "util.h"

uint64_t fan_event_mask() {
    // A rename comes as one record with both of its ends (FAN_RENAME); the
    // separate moved-from and moved-to halves would only repeat it.
    return FAN_CREATE | FAN_DELETE | FAN_RENAME | FAN_MODIFY | FAN_ATTRIB | FAN_OPEN | FAN_ACCESS |
           FAN_CLOSE_WRITE | FAN_CLOSE_NOWRITE | FAN_ONDIR;
}

void FanotifyMonitor::start(std::string root, int32_t self, int mount_fd) {
    root_ = std::move(root);
    while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
    self_ = self;
    paths_.clear();
    paths_.set_mount_fd(mount_fd);
    root_gone_ = false;
    struct stat st {};
    root_id_ = stat(root_.c_str(), &st) == 0 ? RootId{st.st_dev, st.st_ino} : RootId{};
}

bool FanotifyMonitor::root_present() const {
    struct stat st {};
    return stat(root_.c_str(), &st) == 0 && st.st_dev == root_id_.dev && st.st_ino == root_id_.ino;
}

// Only a deletion or rename of an entry with the root's own name can take the
// root away: those are checked against the root as it was at the start.
void FanotifyMonitor::follow_root(FileMonitor *fm, const FanRecord &r) {
    if (root_gone_ || root_ == "/" || !(r.mask & (FAN_DELETE | FAN_RENAME))) return;
    if (r.name != path::base_name(root_) || root_present()) return;
    root_gone_ = true;
    fputs("Warning: the watched path is gone\n", stderr);
    notice_stopping("root_gone");
    fm->running = 0;
}

void FanotifyMonitor::reset() {
    root_.clear();
    self_ = 0;
    paths_.clear();
    paths_.set_mount_fd(-1);
    processes_.clear();
    history_.clear();
}

bool FanotifyMonitor::inside(std::string_view path) const {
    if (root_.empty() || path.empty() || path[0] != '/') return false;
    return path::is_within(path, root_);
}

bool FanotifyMonitor::locate(std::string_view key, std::string_view name, std::string &dir,
                             std::string &path) {
    if (key.empty()) return false;
    if (!paths_.cached(key, dir)) {
        // The kernel's answer is the path of now: taken back to when the
        // record happened, it is remembered as of then, and the batch's
        // renames move it on as they come.
        const bool known =
            at_ == SIZE_MAX ? paths_.resolve_live(key, dir) : history_.resolve_at(key, at_, dir);
        if (!known) return false;
        paths_.learn(key, dir);
    }
    path.clear();
    path::append_joined(path, dir, name == "." ? std::string_view{} : name);
    if (name.empty() || name == ".") dir.assign(path::parent(path));
    return true;
}

bool FanotifyMonitor::names_now(const std::string &path, std::string_view child) const {
    union {
        file_handle fh;
        unsigned char raw[sizeof(file_handle) + MAX_HANDLE_SZ];
    } h;
    h.fh.handle_bytes = MAX_HANDLE_SZ;
    int mount_id = 0;
    if (name_to_handle_at(AT_FDCWD, path.c_str(), &h.fh, &mount_id, 0) != 0) return false;
    return handle_key(h.raw, sizeof h.raw) == child;
}

void FanotifyMonitor::follow_directories(const FanRecord &r, bool have_old, bool have_new) {
    if (r.mask & FAN_RENAME) {
        // Paths remembered beneath the old place follow the directory; when
        // either end is unknown, no remembered path can be trusted.
        if (have_old && have_new)
            paths_.moved(file_, newfile_);
        else
            paths_.clear();
        if (have_new) paths_.learn(r.child, newfile_);
    } else if ((r.mask & FAN_CREATE) && have_old) {
        // Known from the record itself: no need to ask the kernel later, and
        // still known when the directory is gone by the time it is needed.
        paths_.learn(r.child, file_);
    }
}

void FanotifyMonitor::attribute(const FanRecord &r, const std::string &path, const std::string &dir,
                                FileMonitorEvent &ev) {
    ev.pid = r.pid;
    if (const ProcStat *p = processes_.lookup(r.pid, batch_)) {
        ev.proc = p->name.c_str();
        ev.ppid = p->ppid;
    }
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0) {
        ev.uid = static_cast<int32_t>(st.st_uid);
        ev.gid = static_cast<int32_t>(st.st_gid);
        ev.inode = static_cast<uint32_t>(st.st_ino);
        ev.dev_major = static_cast<int32_t>(major(st.st_dev));
        ev.dev_minor = static_cast<int32_t>(minor(st.st_dev));
        ev.mode = static_cast<int32_t>(st.st_mode);
        ev.owner_known = true;
    } else if (lstat(dir.c_str(), &st) == 0) {
        ev.uid = static_cast<int32_t>(st.st_uid);
        ev.gid = static_cast<int32_t>(st.st_gid);
        ev.owner_known = true;
    }
}

void FanotifyMonitor::report_rename(FileMonitor *fm, const FanRecord &r, FileMonitorCallback cb,
                                    uint64_t tstamp, bool have_old, bool have_new) {
    const bool old_in = have_old && inside(file_);
    const bool new_in = have_new && inside(newfile_);
    if (!old_in && !new_in) return;
    FileMonitorEvent ev{};
    if (have_new)
        attribute(r, newfile_, new_dir_, ev);
    else
        attribute(r, file_, dir_, ev);
    ev.tstamp = tstamp;
    ev.type = FSE_RENAME;
    if (old_in) {
        ev.file = file_.c_str();
        ev.newfile = have_new ? newfile_.c_str() : nullptr;
    } else {
        // Moved in from outside: it arrives under its new name.
        ev.file = newfile_.c_str();
    }
    cb(fm, &ev);
}

void FanotifyMonitor::report_entry(FileMonitor *fm, const FanRecord &r, FileMonitorCallback cb,
                                   uint64_t tstamp) {
    if (!inside(file_)) return;
    const bool relinked = creates_and_deletes(r.mask) && !r.child.empty() && names_now(file_, r.child);
    const std::vector<int> types = split_record(r.mask, relinked);
    if (types.empty()) return;
    FileMonitorEvent ev{};
    attribute(r, file_, dir_, ev);
    ev.tstamp = tstamp;
    ev.file = file_.c_str();
    for (const int type : types) {
        FileMonitorEvent one = ev;
        one.type = type;
        cb(fm, &one);
    }
}

void FanotifyMonitor::begin_batch(const std::vector<FanRecord> &records) { history_.build(records, paths_); }

void FanotifyMonitor::handle(FileMonitor *fm, const FanRecord &r, FileMonitorCallback cb, uint64_t tstamp,
                             size_t at) {
    batch_ = tstamp;
    at_ = at;
    if (r.mask & FAN_Q_OVERFLOW) {
        fputs("Warning: fanotify event queue overflowed: events were lost.\n", stderr);
        notice_lost("queue_overflow");
        stats_note_loss();
        // A directory may have moved unseen.
        paths_.clear();
        return;
    }
    const bool rename = (r.mask & FAN_RENAME) != 0;
    const bool reshapes = (r.mask & FAN_ONDIR) != 0 && (r.mask & (FAN_CREATE | FAN_RENAME)) != 0;
    // The monitor's own accesses (the backup's copies, its report written
    // into the tree) are not reported; its directory changes still count.
    if (r.pid == self_ && !reshapes) return;

    // A record without a directory names the file alone: here only a change
    // of its link count, which the creation or deletion of the link shows
    // already, and by whichever of its names the kernel happens to find. It
    // is not reported.
    if (r.dir.empty()) return;
    const bool have_old = locate(r.dir, r.name, dir_, file_);
    const bool have_new = rename && locate(r.new_dir, r.new_name, new_dir_, newfile_);
    if (reshapes) follow_directories(r, have_old, have_new);
    if (r.pid == self_) return;

    if (rename)
        report_rename(fm, r, cb, tstamp, have_old, have_new);
    else if (have_old)
        report_entry(fm, r, cb, tstamp);
    follow_root(fm, r);
}
