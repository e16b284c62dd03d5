#include "backend/fanotify/fanotify_monitor.h"

#include <fcntl.h>
#include <sys/fanotify.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include "backend/fanotify/fanotify_split.h"
#include "common/path.h"
#include "frontend.h"
#include "own_output.h"
#include "run_notice.h"
#include "stats_run.h"
#include "util.h"

namespace {

// The most directories whose exclusion is remembered.
constexpr size_t max_excluded_kept = 4096;

}  // namespace

uint64_t fan_event_mask() {
    // A rename comes as one record with both of its ends (FAN_RENAME); the
    // separate moved-from and moved-to halves would only repeat it.
    return FAN_CREATE | FAN_DELETE | FAN_RENAME | FAN_MODIFY | FAN_ATTRIB | FAN_OPEN | FAN_ACCESS |
           FAN_CLOSE_WRITE | FAN_CLOSE_NOWRITE | FAN_ONDIR;
}

FanotifyMonitor::FanotifyMonitor() : own_(own_outputs()) {}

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

void FanotifyMonitor::ignore_busy_outside(int group) {
    ignore_kernel_.emplace(group, paths_);
    ignores_.start(&*ignore_kernel_, root_);
}

void FanotifyMonitor::mounts_changed() {
    paths_.clear();
    owners_.clear();
    // A directory may now be found in the tree through another mount.
    for (const std::string &p : ignores_.came_in(true).missed) say_ignored_moved_in(p);
}

void FanotifyMonitor::reset() {
    root_.clear();
    self_ = 0;
    paths_.clear();
    paths_.set_mount_fd(-1);
    paths_.set_mounts(nullptr);
    excluded_.clear();
    actors_.stop();
    history_.clear();
    names_.clear();
    owners_.clear();
    own_.clear();
    ignores_.reset();
    ignore_kernel_.reset();
}

bool FanotifyMonitor::inside(std::string_view path) const {
    if (root_.empty() || path.empty() || path[0] != '/') return false;
    return path::is_within(path, root_);
}

bool FanotifyMonitor::beneath_excluded(std::string_view path) {
    if (!directories_excluded()) return false;
    // The directories between the root (never excluded itself) and path.
    const size_t from = root_ == "/" ? 1 : root_.size() + 1;
    for (size_t slash = path.find('/', from); slash != std::string_view::npos;
         slash = path.find('/', slash + 1)) {
        std::string dir(path.substr(0, slash));
        auto it = excluded_.find(dir);
        if (it == excluded_.end()) {
            if (excluded_.size() >= max_excluded_kept) excluded_.clear();
            const bool out = directory_excluded(dir.c_str());
            it = excluded_.emplace(std::move(dir), out).first;
        }
        if (it->second) return true;
    }
    return false;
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
    // The path lies in the record's directory: on the child's filesystem.
    const std::string_view handle = key_handle(child);
    const size_t size = offsetof(file_handle, f_handle) + h.fh.handle_bytes;
    return handle.size() == size && memcmp(handle.data(), h.raw, size) == 0;
}

void FanotifyMonitor::follow_directories(const FanRecord &r, bool have_old, bool have_new) {
    if (r.mask & FAN_RENAME) {
        // Paths remembered beneath the old place follow the directory; when
        // either end is unknown, no remembered path can be trusted.
        if (have_old && have_new)
            paths_.moved(file_, newfile_);
        else
            paths_.clear();
        if (!have_new) return;
        paths_.learn(r.child, newfile_);
        check_side(r);
    } else if ((r.mask & FAN_CREATE) && have_old) {
        // Known from the record itself: no need to ask the kernel later, and
        // still known when the directory is gone by the time it is needed.
        paths_.learn(r.child, file_);
    }
}

// The kernel merges a rename into a queued record of the same rename: a
// directory moved out and back and out once more shows two moves, and the
// records leave it in the tree, where what happens outside would be reported.
// Where the kernel finds it once the record is read, taken back to the
// record, tells which side of the root it is on. Only the side is taken
// from there: the records tell the place within the tree best.
void FanotifyMonitor::check_side(const FanRecord &r) {
    std::string then;
    if (at_ == SIZE_MAX || r.child.empty() || !history_.placed_after(r.child, at_, then)) return;
    if (inside(then) == inside(newfile_) || path::is_within(then, newfile_) ||
        path::is_within(newfile_, then))
        return;
    paths_.moved(newfile_, then);
    paths_.learn(r.child, then);
}

namespace {

// What the process runs, each fact null when it is not known.
void give_facts(const ProcFacts *f, FileMonitorEvent &ev) {
    if (f == nullptr) return;
    if (f->exe_known) ev.exe = f->exe.c_str();
    if (f->cmdline_known) {
        ev.cmdline = f->cmdline.data();
        ev.cmdline_size = static_cast<uint32_t>(f->cmdline.size());
        ev.cmdline_cut = f->cmdline_cut;
    }
    if (f->cgroup_known) ev.cgroup = f->cgroup.c_str();
}

}  // namespace

void FanotifyMonitor::attribute(const FanRecord &r, bool new_end, FileMonitorEvent &ev) {
    ev.pid = r.pid;
    ev.pid_from = r.pid != 0 ? FSE_PID_KERNEL : FSE_PID_NONE;
    ev.actor_facts = true;
    if (const ProcIdentity *p = actors_.who(at_, r, batch_)) {
        ev.proc = p->name.c_str();
        ev.ppid = p->ppid;
        give_facts(p->facts.get(), ev);
    }
    const std::string &path = new_end ? newfile_ : file_;
    const bool gone = at_ != SIZE_MAX && (new_end ? names_.new_gone(at_) : names_.gone(at_));
    struct stat st {};
    if (!gone && lstat(path.c_str(), &st) == 0) {
        ev.uid = static_cast<int32_t>(st.st_uid);
        ev.gid = static_cast<int32_t>(st.st_gid);
        ev.inode = static_cast<uint32_t>(st.st_ino);
        ev.dev_major = static_cast<int32_t>(major(st.st_dev));
        ev.dev_minor = static_cast<int32_t>(minor(st.st_dev));
        ev.mode = static_cast<int32_t>(st.st_mode);
        ev.owner_known = true;
        return;
    }
    // Gone: the owner is that of its directory. A directory's own record
    // names no handle of the directory that holds it.
    const std::string_view name = new_end ? r.new_name : r.name;
    const std::string_view dir_key = name == "." ? std::string_view{} : new_end ? r.new_dir : r.dir;
    DirOwners::Owner owner;
    if (owners_.get(dir_key, new_end ? new_dir_ : dir_, paths_, owner)) {
        ev.uid = static_cast<int32_t>(owner.uid);
        ev.gid = static_cast<int32_t>(owner.gid);
        ev.owner_known = true;
    }
}

void FanotifyMonitor::report_rename(FileMonitor *fm, const FanRecord &r, FileMonitorCallback cb,
                                    uint64_t tstamp, bool have_old, bool have_new) {
    const bool old_in = have_old && inside(file_) && !beneath_excluded(file_);
    const bool new_in = have_new && inside(newfile_) && !beneath_excluded(newfile_);
    if (!old_in && !new_in) return;
    FileMonitorEvent ev{};
    attribute(r, have_new, ev);
    ev.tstamp = tstamp;
    ev.type = FSE_RENAME;
    ev.kind = rename_kind(r.mask);
    if (old_in) {
        ev.file = file_.c_str();
        // Into an excluded directory: out of view, as under inotify.
        ev.newfile = have_new && !beneath_excluded(newfile_) ? newfile_.c_str() : nullptr;
        // Gone from the tree (or from view) to where the record says; with
        // the new end not found, where it went is not known, nor on which
        // side.
        if (have_new && !new_in) ev.moved = FSE_MOVED_OUT;
    } else {
        // Moved in from outside: it arrives under its new name, from where
        // the record says, when that was found.
        ev.file = newfile_.c_str();
        // From an excluded directory: from out of view, as under inotify.
        ev.newfile = have_old && !beneath_excluded(file_) ? file_.c_str() : nullptr;
        ev.moved = FSE_MOVED_IN;
    }
    ++reported_;
    cb(fm, &ev);
}

void FanotifyMonitor::report_entry(FileMonitor *fm, const FanRecord &r, FileMonitorCallback cb,
                                   uint64_t tstamp) {
    if (!inside(file_) || beneath_excluded(file_)) return;
    const bool relinked = creates_and_deletes(r.mask) && !r.child.empty() && names_now(file_, r.child);
    const RecordSplit split = split_record_into(r.mask, relinked);
    if (split.size == 0) return;
    FileMonitorEvent ev{};
    attribute(r, false, ev);
    ev.tstamp = tstamp;
    ev.file = file_.c_str();
    for (size_t i = 0; i < split.size; ++i) {
        FileMonitorEvent one = ev;
        one.type = split.types[i];
        one.kind = split.kinds[i];
        ++reported_;
        cb(fm, &one);
    }
}

bool FanotifyMonitor::known_outside(std::string_view key, bool dated) const {
    const std::string *p = paths_.find(key);
    if (p == nullptr && dated) p = history_.answer(key);
    return p != nullptr && !inside(*p);
}

bool FanotifyMonitor::foreign(const FanRecord &r, bool dated) const {
    // Whatever reshapes the tree of directories or changes a directory's
    // owner is followed whoever did it and wherever it happened.
    constexpr uint64_t reshapes = FAN_CREATE | FAN_DELETE | FAN_RENAME | FAN_ATTRIB;
    if ((r.mask & FAN_Q_OVERFLOW) || ((r.mask & FAN_ONDIR) && (r.mask & reshapes))) return false;
    // An entry named as the root, in a directory outside it, may be the root
    // itself: a file watched on its own, or the root taken away.
    const std::string_view base = path::base_name(root_);
    if (r.name == base || r.new_name == base) return false;
    if (r.dir.empty() || !known_outside(r.dir, dated)) return false;
    // A rename within one directory is asked about once.
    return !(r.mask & FAN_RENAME) || r.new_dir == r.dir || known_outside(r.new_dir, dated);
}

void FanotifyMonitor::mark_ignored(std::string_view key, bool dated) {
    const std::string *p = paths_.find(key);
    if (p == nullptr && dated) p = history_.answer(key);
    if (p != nullptr) ignores_.mark(key, *p);
}

void FanotifyMonitor::follow_ignored(bool have_old, bool have_new) {
    if (ignores_.marked() == 0) return;
    const bool sure = have_old && have_new;
    if (sure) ignores_.moved(file_, newfile_);
    // Nothing marked lies beneath a directory of the tree. Elsewhere, a
    // directory moved into the tree, or above the root (which may then
    // name another tree), may bring marked ones in.
    if (have_old && inside(file_)) return;
    const bool may_bring_in = !have_new || inside(newfile_) || path::is_within(root_, newfile_);
    if (sure && !may_bring_in) return;
    const IgnoreMarks::CameIn in = ignores_.came_in(sure);
    for (const std::string &p : in.missed) say_ignored_moved_in(p);
    if (in.unsure && may_bring_in) say_ignored_moved_in(have_new ? newfile_ : std::string());
}

void FanotifyMonitor::drop_foreign(std::vector<FanRecord> &records, size_t from, bool extends) {
    if (root_ == "/" || from >= records.size()) return;
    // A directory renamed in the batch may bring what was outside into the
    // tree from that record on: such a batch takes the plain way.
    for (const FanRecord &r : records)
        if ((r.mask & (FAN_ONDIR | FAN_RENAME)) == (FAN_ONDIR | FAN_RENAME)) return;
    // A read into a batch: the answers the batch was given hold for its
    // records too. A directory of them could have come into the tree since
    // only by a rename, which this batch would hold (queued before the read).
    const bool dated = extends;
    const auto first = records.begin() + static_cast<std::ptrdiff_t>(from);
    const auto dropped = [this, dated](const FanRecord &r) {
        if (!foreign(r, dated)) return false;
        if (ignores_.dropped(r)) mark_ignored(r.dir, dated);
        return true;
    };
    records.erase(std::remove_if(first, records.end(), dropped), records.end());
}

bool FanotifyMonitor::date_batch(const std::vector<FanRecord> &records, bool extends) {
    // Before the history is built: what it finds remembered it does not ask.
    if (!extends) paths_.bound();
    return history_.build(records, paths_, extends);
}

void FanotifyMonitor::begin_batch(const std::vector<FanRecord> &records) {
    names_.build(records);
    // Owners are read after the batch, as for every record of it: one that
    // changed before the read is read anew.
    for (const FanRecord &r : records) {
        if ((r.mask & (FAN_ATTRIB | FAN_ONDIR)) != (FAN_ATTRIB | FAN_ONDIR)) continue;
        if (r.name == ".") owners_.changed(r.dir);
        if (!r.child.empty()) owners_.changed(r.child);
    }
}

void FanotifyMonitor::handle(FileMonitor *fm, const FanRecord &r, FileMonitorCallback cb, uint64_t tstamp,
                             size_t at) {
    batch_ = tstamp;
    at_ = at;
    if (r.mask & FAN_Q_OVERFLOW) {
        fputs("Warning: fanotify event queue overflowed: events were lost.\n", stderr);
        notice_lost("queue_overflow");
        stats_note_loss();
        // A directory may have moved or changed hands unseen.
        paths_.clear();
        owners_.clear();
        // Where the marked directories went may not have been read.
        ignores_.remove_all();
        return;
    }
    // Directories made and removed outside the tree (a build's, say) would
    // keep their places among the marks.
    if ((r.mask & (FAN_DELETE | FAN_ONDIR)) == (FAN_DELETE | FAN_ONDIR) && ignores_.marked() != 0)
        ignores_.removed(r.child);
    // The monitor's own output files: nothing of them is an event, whoever
    // did it (a reader of the log reported would read its report again).
    if (own_.claims(r, self_)) return;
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
    // After the move itself is reported: what was missed in a directory
    // moved in is said once it is in the tree.
    if (r.pid == self_) {
        if (reshapes && rename) follow_ignored(have_old, have_new);
        return;
    }

    if (rename) {
        report_rename(fm, r, cb, tstamp, have_old, have_new);
        if (reshapes) follow_ignored(have_old, have_new);
    } else if (have_old)
        report_entry(fm, r, cb, tstamp);
    follow_root(fm, r);
}
