#include "backend/inotify/inotify_monitor.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "backend/inotify/attribution.h"
#include "backend/inotify/resync.h"
#include "own_output.h"
#include "stats_run.h"

namespace {

bool rooted(const FileMonitor *fm) { return fm->root != nullptr && fm->root[0] != '\0'; }

}  // namespace

InotifyMonitor &inotify_monitor() {
    static InotifyMonitor monitor;
    return monitor;
}

void InotifyMonitor::handle(FileMonitor *fm, const inotify_event *ie, FileMonitorCallback cb,
                            uint64_t position) {
    // Once the root is gone the run ends: what is still queued (the removal
    // of its watch) says nothing more.
    if (root_gone_ || is_own_noise(ie)) return;
    Notification &n = scratch_;
    translate(ie, watcher_.registry(), rooted(fm), n, watcher_.root_file_wd());
    // An overflow grows the queue here, before resync makes the instance
    // that is to get the larger size.
    tell_notice(n);
    if (n.notice == Notice::overflow) {
        // ie and n are the old instance's: neither is used after this.
        resync(fm, cb);
        return;
    }
    if (!n.reported || is_own_access(n, position)) return;
    FileMonitorEvent ev{};
    ev.type = n.type;
    ev.file = n.file.c_str();
    attribute(n, &ev);
    if (pair_rename(fm, n, ev, cb)) return;
    deliver_and_follow(fm, n, ev, cb);
}

bool InotifyMonitor::translate_one(const FileMonitor *fm, const inotify_event *ie, FileMonitorEvent *ev) {
    Notification &n = scratch_;
    translate(ie, watcher_.registry(), rooted(fm), n, watcher_.root_file_wd());
    tell_notice(n);
    ev->type = n.type;
    if (n.notice == Notice::overflow) {
        watcher_.notifications_lost();
        return false;
    }
    if (!n.reported) return false;
    ev->file = n.file.c_str();
    attribute(n, ev);
    return true;
}

// Watches the monitor removed, and the closes of its own listings. A
// directory's owner may also have changed: it is asked again next time.
bool InotifyMonitor::is_own_noise(const inotify_event *ie) {
    const std::string_view name = notification_name(ie);
    if (watcher_.is_own_noise(*ie, name)) return true;
    if (ie->mask & IN_ATTRIB) watcher_.attributes_changed(*ie, name);
    return false;
}

void InotifyMonitor::tell_notice(const Notification &n) {
    switch (n.notice) {
        case Notice::none: return;
        case Notice::overflow: queue_.overflowed(); return;
        case Notice::unknown: fprintf(stderr, "Unknown event 0x%04x\n", n.mask); return;
        case Notice::watch_removed:
        case Notice::unmounted: fputs(notice_text(n.notice), stderr); return;
    }
}

// What was lost is unknown: the tree is watched anew, the differences are
// reported as creations and deletions, and everything remembered of the old
// instance (a waiting rename, the positions of the monitor's own accesses,
// owners and processes) is let go. The overflow itself is no report: the
// warnings tell it.
void InotifyMonitor::resync(FileMonitor *fm, FileMonitorCallback cb) {
    stats_note_loss();
    // Settled first: what is still open names nodes of the registry that
    // the rescan replaces.
    flush_pending(fm, cb);
    catch_up(fm, cb);
    Rescan rescan;
    if (!rescan_tree(stream_, watcher_, rescan)) {
        fprintf(stderr, "Warning: events were lost; the tree cannot be rescanned: inotify_init: %s\n",
                strerror(errno));
        watcher_.notifications_lost();
        return;
    }
    ++instances_replaced_;
    own_.clear();
    clear_uidcache();
    fprintf(stderr, "Warning: events were lost; the tree was rescanned (%zu directories)\n", rescan.watched);
    for (const TreeWatcher::Found &f : rescan.gone) report_found(fm, cb, f, FSE_DELETE);
    report_created(fm, cb, rescan.created);
}

// The monitor's own report, written into the tree it watches, and the
// backup step's own reads of a file.
bool InotifyMonitor::is_own_access(const Notification &n, uint64_t position) {
    if ((n.mask & IN_MODIFY) && n.named() && own_output_is(n.full.c_str(), n.name)) return true;
    return !n.is_dir() && !n.name.empty() && (n.mask & (IN_OPEN | IN_ACCESS | IN_CLOSE_NOWRITE)) &&
           own_.take(n.file, position, n.mask);
}

// The owner of the file's directory, remembered per directory until its
// attributes change, and a process of that owner.
void InotifyMonitor::attribute(const Notification &n, FileMonitorEvent *ev) {
    if (!n.named()) return;
    WatchRegistry &reg = watcher_.registry();
    int uid, gid;
    if (n.dir_node != WatchRegistry::none && reg.owner(n.dir_node, uid, gid)) {
        ev->uid = uid;
        ev->gid = gid;
    } else {
        if (!uidofpath(n.full.c_str(), ev)) return;
        if (n.dir_node != WatchRegistry::none) reg.set_owner(n.dir_node, ev->uid, ev->gid);
    }
    pidofuid(ev->uid, ev);
}

// True when the notification was dealt with: it completed or began a rename.
// Anything else ends a waiting moved-from first, as moved out of the tree.
bool InotifyMonitor::pair_rename(FileMonitor *fm, const Notification &n, FileMonitorEvent &ev,
                                 FileMonitorCallback cb) {
    if (n.moved_to()) {
        if (std::optional<RenamePairer::Held> from = pairer_.take_match(n.cookie)) {
            if (n.is_dir() && n.dir_node != WatchRegistry::none) follow_rename(*from, n);
            ev.newfile = ev.file;
            ev.file = from->file.c_str();
            cb(fm, &ev);
            if (n.is_dir()) retry_deferred(fm, cb);
            return true;
        }
    }
    if (pairer_.pending()) {
        flush_pending(fm, cb);
        // What came from the directory that left is not reported. Its node
        // is gone even when the kernel had removed the watch itself.
        if (watcher_.removed(n.wd) ||
            (n.dir_node != WatchRegistry::none &&
             (!watcher_.registry().live(n.dir_node) || watcher_.detached(n.dir_node))))
            return true;
    }
    if (n.moved_from()) {
        const WatchRegistry &reg = watcher_.registry();
        int node = n.is_dir() && n.dir_node != WatchRegistry::none ? reg.child(n.dir_node, n.name)
                                                                   : WatchRegistry::none;
        if (n.is_dir() && node == WatchRegistry::none) node = watcher_.take_adopted(n.full);
        // The old path as registered, whether or not a root was given.
        pairer_.hold(n.cookie, n.full, node, ev);
        return true;
    }
    return false;
}

// A directory renamed within the tree: its registration moves with it (the
// tree watcher watches anew one that was never reached). One the registry
// did not know is watched under its new name.
void InotifyMonitor::follow_rename(const RenamePairer::Held &from, const Notification &to) {
    if (from.node != WatchRegistry::none)
        watcher_.move(from.node, to.dir_node, to.name);
    else
        watcher_.watch_moved_in(to.dir_node, to.name);
}

void InotifyMonitor::deliver_and_follow(FileMonitor *fm, const Notification &n, FileMonitorEvent &ev,
                                        FileMonitorCallback cb) {
    const bool in_tree = n.dir_node != WatchRegistry::none;
    const WatchRegistry &reg = watcher_.registry();
    if (n.moved_to()) {
        cb(fm, &ev);
        if (n.is_dir() && in_tree && reg.child(n.dir_node, n.name) == WatchRegistry::none)
            watcher_.watch_moved_in(n.dir_node, n.name);
        return;
    }
    if ((n.mask & IN_CREATE) && n.is_dir() && in_tree &&
        reg.child(n.dir_node, n.name) == WatchRegistry::none) {
        std::vector<TreeWatcher::Found> found;
        watcher_.watch_created(n.dir_node, n.name, found);
        cb(fm, &ev);
        report_created(fm, cb, found);
        if (!left_.empty()) settle_left(fm, cb, false);
        return;
    }
    if ((n.mask & IN_DELETE) && n.is_dir() && in_tree) watcher_.forget_unwatched(n.dir_node, n.name);
    cb(fm, &ev);
    follow_root(fm, n);
    if ((n.mask & IN_IGNORED) && in_tree) watcher_.unwatch_subtree(n.dir_node, n.wd);
}

void InotifyMonitor::follow_root(FileMonitor *fm, const Notification &n) {
    if (root_gone_ || !watcher_.is_root(n.wd) ||
        !(n.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED)))
        return;
    root_gone_ = true;
    fputs("Warning: the watched path is gone\n", stderr);
    fm->running = 0;
}

void InotifyMonitor::flush_pending(FileMonitor *fm, FileMonitorCallback cb) {
    std::optional<RenamePairer::Held> from = pairer_.take();
    if (!from) return;
    FileMonitorEvent ev = from->event();
    if (from->node == WatchRegistry::none) {
        cb(fm, &ev);
        return;
    }
    // A directory: a walk may have found it moved within the tree
    // meanwhile, or may still find it; what it came to is told once that is
    // known.
    const bool found_elsewhere = watcher_.registry().path(from->node) != from->file;
    if (!found_elsewhere) watcher_.detach(from->node);
    left_.push_back(std::move(*from));
    if (found_elsewhere) settle_left(fm, cb, false);
}

// Directories that seemed to leave the tree: those a walk found within it
// are reported as renamed to where they are; once the monitor has caught up
// (final), the others are reported as moved out, and unwatched.
void InotifyMonitor::settle_left(FileMonitor *fm, FileMonitorCallback cb, bool final) {
    for (auto it = left_.begin(); it != left_.end();) {
        const bool back = !watcher_.detached(it->node);
        if (!back && !final) {
            ++it;
            continue;
        }
        FileMonitorEvent ev = it->event();
        const std::string now = back ? watcher_.registry().path(it->node) : std::string();
        if (back) ev.newfile = now.c_str();
        cb(fm, &ev);
        it = left_.erase(it);
    }
    if (final) watcher_.drop_detached();
}

void InotifyMonitor::catch_up(FileMonitor *fm, FileMonitorCallback cb) {
    retry_deferred(fm, cb);
    settle_left(fm, cb, true);
    watcher_.drop_deferred();
}

// Walks of new directories that were not where the registry had them, once
// a directory moved: what they find is reported as created, and what they
// take back is reported as renamed.
void InotifyMonitor::retry_deferred(FileMonitor *fm, FileMonitorCallback cb) {
    std::vector<TreeWatcher::Found> found;
    watcher_.retry_deferred(found);
    report_created(fm, cb, found);
    if (!left_.empty()) settle_left(fm, cb, false);
}

void InotifyMonitor::report_created(FileMonitor *fm, FileMonitorCallback cb,
                                    const std::vector<TreeWatcher::Found> &found) {
    for (const TreeWatcher::Found &f : found)
        report_found(fm, cb, f, f.is_dir ? FSE_CREATE_DIR : FSE_CREATE_FILE);
}

void InotifyMonitor::report_found(FileMonitor *fm, FileMonitorCallback cb, const TreeWatcher::Found &f,
                                  int type) {
    FileMonitorEvent ev{};
    ev.type = type;
    created_path_.assign(f.path, rooted(fm) ? 0 : f.name_at);
    ev.file = created_path_.c_str();
    Notification n;
    n.full = f.path;
    attribute(n, &ev);
    cb(fm, &ev);
}

ssize_t InotifyMonitor::read_batch(FileMonitor *fm, FileMonitorCallback cb) {
    NotificationStream::Batch batch;
    const ssize_t n = stream_.next_batch(batch);
    if (n <= 0) return n;
    // What follows an overflow in the batch is the old instance's, and its
    // storage went with it.
    const uint64_t instance = instances_replaced_;
    NotificationStream::for_each(batch, [&](const inotify_event *ie, uint64_t position) {
        handle(fm, ie, cb, position);
        return instances_replaced_ == instance;
    });
    return n;
}

void InotifyMonitor::own_access(const char *path, bool (*access)(void *ctx), void *ctx) {
    const uint64_t from = stream_.horizon();
    if (access(ctx)) own_.declare(path, from, stream_.horizon());
}

void InotifyMonitor::reset() {
    left_.clear();
    root_gone_ = false;
    watcher_.reset();
    stream_.reset();
    pairer_.reset();
    own_.clear();
}
