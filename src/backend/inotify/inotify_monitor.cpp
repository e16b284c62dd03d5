#include "backend/inotify/inotify_monitor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "backend/inotify/attribution.h"
#include "backend/inotify/resync.h"
#include "common/long_path.h"
#include "common/path.h"
#include "frontend.h"
#include "own_output.h"
#include "run_notice.h"
#include "stats_run.h"

namespace {

bool rooted(const FileMonitor *fm) { return fm->root != nullptr && fm->root[0] != '\0'; }

}  // namespace

InotifyMonitor::InotifyMonitor()
    : places_(own_outputs(),
              OwnPlaces::World{[this](int fd, OwnPlaces::Place &out) { return locate_own(fd, out); },
                               [this] { return stream_.horizon(); }}) {}

InotifyMonitor &inotify_monitor() {
    static InotifyMonitor monitor;
    return monitor;
}

void InotifyMonitor::handle(FileMonitor *fm, const inotify_event *ie, FileMonitorCallback cb,
                            uint64_t position) {
    step(fm, ie, position, Pass{});
    // Outside a batch the record is the caller's: nothing frees it.
    if (resync_due_ && !in_batch_) resync(fm);
    work_off(fm);
    deliver(fm, cb);
}

void InotifyMonitor::step(FileMonitor *fm, const inotify_event *ie, uint64_t position, const Pass &pass) {
    // Once the root is gone the run ends: what is still queued (the removal
    // of its watch) says nothing more. A filler stands where a walk dropped
    // the kernel's report of what it found.
    if (root_gone_ || is_filler(ie)) return;
    // What was deferred passed the first steps already; what was kept while
    // a moved-from waited may close a listing whose expectation a rename
    // kept before it moved. What was released passed the claim of the
    // monitor's own output files once.
    if (!pass.deferred && is_own_noise(ie)) return;
    if (pass.recheck_noise && watcher_.closes_listing(*ie, notification_name(ie))) return;
    if (pass.first() && places_.claims(*ie, notification_name(ie), position)) return;
    Notification &n = scratch_;
    translate_dated(fm, ie, n, position, pass.marked);
    if (pass.deferred && pass.known && n.dir_node == WatchRegistry::none) return;
    if (pairer_.pending() && !pairer_.completes(*ie) && (n.reported || !between_.empty()) &&
        waits_for_moved_to(fm, ie, position, pass, n))
        return;
    if (dirs_.holds(ie->wd)) {
        if (n.reported) hold_back(fm, ie, n, position);
        return;
    }
    if (pass.released && rejoins_moved_in(n)) return;
    report(fm, n, position);
}

// A record of a directory that seemed to leave the tree, kept until its
// place is known; past the bound it is told now, at its last known path,
// marked (what names no entry is counted as lost, and that is told).
void InotifyMonitor::hold_back(FileMonitor *fm, const inotify_event *ie, const Notification &n,
                               uint64_t position) {
    if (dirs_.hold(ie, position)) return;
    if (n.named())
        report_unknown_place(fm, ie);
    else
        dirs_.held_lost();
}

bool InotifyMonitor::rejoins_moved_in(const Notification &n) {
    if (!n.moved_from() || !n.is_dir() || n.dir_node == WatchRegistry::none) return false;
    WatchRegistry &reg = watcher_.registry();
    const int node = reg.child(n.dir_node, n.name);
    int parent;
    std::string name;
    if (node == WatchRegistry::none || !dirs_.take_moved_in(n.cookie, parent, name)) return false;
    const int there = reg.child(parent, name);
    // A walk of the move in found it there already.
    if (there == node) return true;
    // Something else was found there: it is not known where this one went.
    if (there != WatchRegistry::none) return false;
    // Nothing could be walked there (it had moved on, or gone): the walk
    // owed for it is made by this, and what it queues names it there.
    watcher_.entry_gone(parent, name);
    watcher_.move(node, parent, name);
    return reg.live(node);
}

// A record other than its moved-to while a moved-from waits. The two halves
// are only usually consecutive (docs/DESIGN.md, K4): while the stream may
// still hand over the moved-to, the record is kept, to be stepped once the
// rename is known, in stream order. Otherwise the moved-from is told as
// moved out of the tree now, before it is known where the record's
// directory is. True when the record was dealt with here.
bool InotifyMonitor::waits_for_moved_to(FileMonitor *fm, const inotify_event *ie, uint64_t position,
                                        const Pass &pass, Notification &n) {
    const bool known = n.dir_node != WatchRegistry::none;
    // Only what is read from the stream, in a batch that may be followed by
    // more: an overflow ends the wait, and so does the bound, and so does a
    // record that makes a walk (a directory's creation or move in). A walk
    // dates what it finds by the horizon, and the moves of what it finds
    // that no rename told lie between its record and the horizon: they are
    // counted among the records read after its own (count_unseen_moves),
    // which only holds when its record is stepped as it is read, not after
    // records read later were kept (the soak's seed 246: a directory found
    // by a walk made late, what it had queued before an untold move was told
    // unmarked at the place of after it). A watched directory's moved-from
    // waits too: told as moved out at once, it was unwatched, and what it
    // queued before the walk of its return was lost.
    const bool walks = (ie->mask & IN_ISDIR) && (ie->mask & (IN_CREATE | IN_MOVED_TO));
    if (in_batch_ && pass.first() && n.notice == Notice::none && !walks && between_.size() < max_between) {
        // Its place is dated when it is stepped, but an unseen move still to
        // be read then is read by now: whether one was ahead of it is kept.
        const bool unseen = n.named() && dirs_.moves().before_unseen_move(ie->wd);
        between_.push_back(replay_of(ie, position, Pass{true, false, unseen, known, true}));
        return true;
    }
    const size_t queued = replay_.size();
    flush_pending_now(fm);
    if (replay_.size() != queued) {
        // Settling released records queued before this one (or the records
        // kept while the moved-from waited): they come first, and this one
        // after them.
        defer(ie, position, Pass{true, false, pass.marked, known});
        return true;
    }
    translate_dated(fm, ie, n, position, pass.marked);  // settling may have moved its directory
    // Or found that it left the tree.
    return watcher_.removed(ie->wd) || (known && n.dir_node == WatchRegistry::none);
}

// The records kept while a moved-from waited, to be stepped in this pass,
// in stream order.
void InotifyMonitor::release_between() {
    for (Replay &r : between_) enqueue(std::move(r));
    between_.clear();
}

// The steps of a notification whose place is settled.
void InotifyMonitor::report(FileMonitor *fm, const Notification &n, uint64_t position) {
    // An overflow grows the queue here, before resync makes the instance
    // that is to get the larger size.
    tell_notice(n);
    if (n.notice == Notice::overflow) {
        // The resync replaces the instance, and with it the storage of the
        // batch this notification is in: it waits until the batch is left.
        resync_due_ = true;
        return;
    }
    if (!n.reported || is_own_access(n, position)) return;
    FileMonitorEvent ev{};
    ev.type = n.type;
    ev.kind = kind_of_mask(n.mask);
    ev.file = n.file.c_str();
    if (n.named() && n.file != n.full) ev.full_file = n.full.c_str();
    ev.place_unknown = n.place_unknown;
    attribute(fm, n, &ev);
    if (pair_rename(fm, n, ev, position)) return;
    deliver_and_follow(fm, n, ev, position);
}

void InotifyMonitor::defer(const inotify_event *ie, uint64_t position, const Pass &pass) {
    enqueue(replay_of(ie, position, pass));
}

InotifyMonitor::Replay InotifyMonitor::replay_of(const inotify_event *ie, uint64_t position,
                                                 const Pass &pass) {
    Replay r;
    r.record.bytes.assign(reinterpret_cast<const char *>(ie),
                          reinterpret_cast<const char *>(ie) + sizeof(inotify_event) + ie->len);
    r.record.position = position;
    r.pass = pass;
    return r;
}

// In stream order: after everything queued that is not later.
void InotifyMonitor::enqueue(Replay r) {
    const auto at = std::upper_bound(replay_.begin(), replay_.end(), r.record.position,
                                     [](uint64_t p, const Replay &q) { return p < q.record.position; });
    replay_.insert(at, std::move(r));
}

void InotifyMonitor::work_off(FileMonitor *fm) {
    while (!replay_.empty()) {
        const Replay r = std::move(replay_.front());
        replay_.pop_front();
        step(fm, r.record.event(), r.record.position, r.pass);
    }
    // Once nothing is held back any more, what dated it can go.
    dirs_.released_done();
}

void InotifyMonitor::deliver(FileMonitor *fm, FileMonitorCallback sink) {
    outbox_.deliver([&](FileMonitorEvent &ev) { sink(fm, &ev); });
}

void InotifyMonitor::translate_dated(const FileMonitor *fm, const inotify_event *ie, Notification &n,
                                     uint64_t position, bool marked) {
    translate(ie, watcher_.registry(), rooted(fm), n, watcher_.root_file_wd());
    // The path of a place unknown is the last one known.
    n.place_unknown =
        !dirs_.date(ie->wd, n.dir_node, position, marked, n.named(), n.full, rooted(fm) ? &n.file : nullptr);
}

void InotifyMonitor::emit(const FileMonitorEvent &ev) { outbox_.put(ev); }

bool InotifyMonitor::translate_one(const FileMonitor *fm, const inotify_event *ie, FileMonitorEvent *ev) {
    Notification &n = scratch_;
    translate(ie, watcher_.registry(), rooted(fm), n, watcher_.root_file_wd());
    tell_notice(n);
    ev->type = n.type;
    ev->kind = kind_of_mask(n.mask);
    if (n.notice == Notice::overflow) {
        watcher_.notifications_lost();
        return false;
    }
    if (!n.reported) return false;
    ev->file = n.file.c_str();
    attribute(fm, n, ev);
    return true;
}

// Watches the monitor removed, and the closes of its own listings. A
// directory's owner may also have changed: it is asked again next time.
bool InotifyMonitor::is_own_noise(const inotify_event *ie) {
    const std::string_view name = notification_name(ie);
    if (watcher_.is_own_noise(*ie, name)) return true;
    // The monitor's listing of a directory being renamed may close between
    // the rename's halves (they are only usually consecutive), under the new
    // name in a place the stream has not told yet.
    if (const RenamePairer::Held *from = pairer_.held();
        from != nullptr && watcher_.closes_while_moving(*ie, name, from->wd, from->name, from->position))
        return true;
    if (ie->mask & IN_ATTRIB) watcher_.attributes_changed(*ie, name);
    return false;
}

void InotifyMonitor::tell_notice(const Notification &n) {
    switch (n.notice) {
        case Notice::none: return;
        case Notice::overflow: queue_.overflowed(); return;
        case Notice::unknown: fprintf(stderr, "Unknown event 0x%04x\n", n.mask); return;
        case Notice::watch_removed:
            if (!quiet_run()) fputs(notice_text(n.notice), stderr);  // noise, per directory
            return;
        case Notice::unmounted: fputs(notice_text(n.notice), stderr); return;
    }
}

// What was lost is unknown: the tree is watched anew, the differences are
// reported as creations and deletions, and everything remembered of the old
// instance (a waiting rename, the positions of the monitor's own accesses,
// owners and processes) is let go. The overflow itself is no report: the
// warnings tell it.
void InotifyMonitor::resync(FileMonitor *fm, const char *reason) {
    resync_due_ = false;
    stats_note_loss();
    // Settled first: what is still open names nodes of the registry that
    // the rescan replaces.
    flush_pending_now(fm);
    work_off(fm);
    catch_up_now(fm);
    Rescan rescan;
    if (!rescan_tree(stream_, watcher_, rescan)) {
        const int err = errno;
        fprintf(stderr, "Warning: events were lost; the tree cannot be rescanned: inotify_init: %s\n",
                strerror(err));
        notice_lost(reason, -1, -1, -1, err);
        watcher_.notifications_lost();
        return;
    }
    dirs_.new_instance();  // positions start again in the new instance
    own_.clear();
    places_.relocate();  // the new instance's watches
    clear_uidcache();
    fprintf(stderr, "Warning: events were lost; the tree was rescanned (%zu directories)\n", rescan.watched);
    notice_lost(reason, rescan.watched, rescan.created.size(), rescan.gone.size());
    for (const TreeWatcher::Found &f : rescan.gone) report_found(fm, f, FSE_DELETE);
    report_created(fm, rescan.created);
}

// The backup step's own reads of a file, declared by its whole path: the one
// the front end had from the event (full_file), whatever the report shows.
bool InotifyMonitor::is_own_access(const Notification &n, uint64_t position) {
    return !n.is_dir() && !n.name.empty() && (n.mask & (IN_OPEN | IN_ACCESS | IN_CLOSE_NOWRITE)) &&
           own_.take(n.full, position, n.mask);
}

// The owner of the file's directory, remembered per directory until its
// attributes change, and a process of that owner: a guess, which --no-guess
// leaves out (pid 0 and an empty name).
void InotifyMonitor::attribute(const FileMonitor *fm, const Notification &n, FileMonitorEvent *ev) {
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
    ev->owner_known = true;
    if (fm->no_guess) {
        ev->proc = "";
        return;
    }
    pidofuid(ev->uid, ev);
}

// True when the notification was dealt with: it completed or began a rename.
// Anything else ends a waiting moved-from first, as moved out of the tree.
bool InotifyMonitor::pair_rename(FileMonitor *fm, const Notification &n, FileMonitorEvent &ev,
                                 uint64_t position) {
    if (n.moved_to()) {
        if (std::optional<RenamePairer::Held> from = pairer_.take_match(n.cookie)) {
            complete_rename(fm, *from, n, ev);
            // What came between the halves was queued after the rename
            // was made: it is stepped now, with the paths of after it.
            release_between();
            return true;
        }
    }
    if (pairer_.pending()) {
        flush_pending_now(fm);
        // What came from the directory that left is not reported. Its node
        // is gone even when the kernel had removed the watch itself.
        if (watcher_.removed(n.wd) || (n.dir_node != WatchRegistry::none &&
                                       (!watcher_.registry().live(n.dir_node) || dirs_.detached(n.dir_node))))
            return true;
    }
    if (!n.moved_from()) return false;
    hold_moved_from(n, ev, position);
    return true;
}

void InotifyMonitor::complete_rename(FileMonitor *fm, const RenamePairer::Held &from, const Notification &n,
                                     FileMonitorEvent &ev) {
    // The old path is held whole; the new one is as any event's.
    ev.newfile = ev.file;
    ev.full_newfile = ev.full_file;
    ev.file = from.file.c_str();
    ev.full_file = nullptr;
    ev.kind |= from.ev.kind;  // one event for both halves
    // Either side may be of a place unknown.
    ev.place_unknown = ev.place_unknown || from.ev.place_unknown;
    if (n.is_dir()) watcher_.entry_moved(from.wd, from.name, from.position, n.wd, n.name);
    emit(ev);
    if (!n.is_dir()) return;
    dirs_.renamed(from.position, from.file, n.full, !replay_.empty());  // for what is held back
    if (n.dir_node != WatchRegistry::none) follow_rename(fm, from, n);
    retry_deferred(fm);
}

void InotifyMonitor::hold_moved_from(const Notification &n, const FileMonitorEvent &ev, uint64_t position) {
    const bool in_tree = n.is_dir() && n.dir_node != WatchRegistry::none;
    // A walk owed where it was follows it, when it stays in the tree.
    const bool owed = in_tree && watcher_.entry_gone(n.dir_node, n.name);
    int node = in_tree ? watcher_.registry().child(n.dir_node, n.name) : WatchRegistry::none;
    const bool adopted = in_tree && node == WatchRegistry::none;
    if (adopted) {
        uint64_t unsure_until = 0;
        node = dirs_.moves().take(n.dir_node, n.name, unsure_until);
        dirs_.unsure_until(node, unsure_until, n.full);
    }
    RenamePairer::Held h;
    h.adopted = adopted && node != WatchRegistry::none;
    h.unkept_adoption = adopted && !owed && node == WatchRegistry::none && dirs_.moves().adoptions_unkept();
    h.cookie = n.cookie;
    h.file = n.full;  // the old path as registered, whether or not a root was given
    h.node = node;
    h.ev = ev;
    h.owed_walk = owed;
    h.wd = n.is_dir() ? n.wd : -1;
    h.name.assign(n.name);
    h.position = position;
    if (node != WatchRegistry::none) {
        // Where the registry had it then, whatever the report says.
        h.registered = watcher_.registry().path(n.dir_node);
        path::push(h.registered, n.name);
        std::string from = h.file;
        dirs_.place_before_away(node, position, from, nullptr);
        if (from != h.file) h.left_from = std::move(from);
    }
    pairer_.hold(std::move(h));
}

// A directory renamed within the tree: its registration moves with it (the
// tree watcher watches anew one that was never reached). One the registry
// did not know is watched under its new name.
void InotifyMonitor::follow_rename(FileMonitor *fm, const RenamePairer::Held &from, const Notification &to) {
    if (from.adopted && !watcher_.registry().is_at(from.node, to.dir_node, to.name)) {
        // A walk found it further on: this move was one on its way there,
        // and the next is still to be read.
        dirs_.moves().on_its_way(from.node, to.dir_node, to.name);
    } else if (from.node != WatchRegistry::none) {
        watcher_.move(from.node, to.dir_node, to.name);
    } else if (from.owed_walk) {
        // A new directory not walked yet: what it holds is new too.
        std::vector<TreeWatcher::Found> found;
        watcher_.watch_created(to.dir_node, to.name, found);
        report_created(fm, found);
    } else {
        watcher_.watch_moved_in(to.dir_node, to.name);
    }
}

void InotifyMonitor::deliver_and_follow(FileMonitor *fm, const Notification &n, FileMonitorEvent &ev,
                                        uint64_t position) {
    const bool in_tree = n.dir_node != WatchRegistry::none;
    const WatchRegistry &reg = watcher_.registry();
    if (n.moved_to()) {
        // No moved-from before it: it came from outside the tree, or from a
        // directory that seemed to leave, whose records are held back.
        ev.moved = FSE_MOVED_IN;
        emit(ev);
        if (n.is_dir() && in_tree) dirs_.moved_in(n.cookie, n.dir_node, n.name);
        if (n.is_dir() && in_tree && reg.child(n.dir_node, n.name) == WatchRegistry::none) {
            // From a place unknown: what it brings back was not here before.
            dirs_.set_arrival(position);
            watcher_.watch_moved_in(n.dir_node, n.name);
            dirs_.set_arrival(0);
            // What came back, or what a walk owed beneath it finds now, is
            // back from here on in the stream, and so is what it held back;
            // the moved-to told its own return.
            const int back = reg.child(n.dir_node, n.name);
            if (watcher_.walks_owed())
                retry_deferred(fm, back);
            else if (dirs_.any_left())
                settle_left(fm, false, back);
        }
        return;
    }
    if ((n.mask & IN_CREATE) && n.is_dir() && in_tree &&
        reg.child(n.dir_node, n.name) == WatchRegistry::none) {
        std::vector<TreeWatcher::Found> found;
        watcher_.watch_created(n.dir_node, n.name, found);
        emit(ev);
        report_created(fm, found);
        if (dirs_.any_left()) settle_left(fm, false);
        return;
    }
    if ((n.mask & IN_DELETE) && n.is_dir() && in_tree) {
        watcher_.forget_unwatched(n.dir_node, n.name);
        if (watcher_.entry_gone(n.dir_node, n.name)) settle_left(fm, false);
    }
    emit(ev);
    follow_root(fm, n);
    follow_unmount(n);
}

void InotifyMonitor::follow_unmount(const Notification &n) {
    if (n.mask & IN_UNMOUNT) unmounted_.insert(n.wd);
    if (!(n.mask & IN_IGNORED)) return;
    const bool unmounted = unmounted_.erase(n.wd) != 0;
    if (n.dir_node == WatchRegistry::none) return;
    const WatchRegistry &reg = watcher_.registry();
    const int parent = reg.parent(n.dir_node);
    if (unmounted && parent != WatchRegistry::none)
        uncovered_.push_back(Uncovered{parent, reg.path(parent), reg.name(n.dir_node)});
    watcher_.unwatch_subtree(n.dir_node, n.wd);
}

void InotifyMonitor::watch_uncovered() {
    WatchRegistry &reg = watcher_.registry();
    for (const Uncovered &u : uncovered_) {
        // Only below a directory that is still watched and where it was: one
        // of the unmounted filesystem is gone itself.
        if (!reg.live(u.parent) || reg.wd(u.parent) < 0 || unmounted_.count(reg.wd(u.parent)) != 0 ||
            reg.path(u.parent) != u.parent_path || reg.child(u.parent, u.name) != WatchRegistry::none)
            continue;
        watcher_.watch_moved_in(u.parent, u.name);
    }
    uncovered_.clear();
}

void InotifyMonitor::mounted_on(std::string_view rel) {
    const WatchRegistry &reg = watcher_.registry();
    int node = watcher_.root_node();
    int parent = WatchRegistry::none;
    std::string name;
    while (node != WatchRegistry::none && !rel.empty()) {
        const size_t slash = rel.find('/');
        name.assign(rel.substr(0, slash));
        rel.remove_prefix(slash == std::string_view::npos ? rel.size() : slash + 1);
        parent = node;
        node = reg.child(parent, name);
    }
    // Beneath a directory that is not watched (excluded, or not a directory
    // of the tree): nothing of it is watched.
    if (parent == WatchRegistry::none || !rel.empty()) return;
    if (node != WatchRegistry::none) watcher_.unwatch_subtree(node);
    watcher_.watch_moved_in(parent, name);
}

void InotifyMonitor::follow_root(FileMonitor *fm, const Notification &n) {
    if (root_gone_ || !watcher_.is_root(n.wd) ||
        !(n.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT | IN_IGNORED)))
        return;
    root_gone_ = true;
    fputs("Warning: the watched path is gone\n", stderr);
    notice_stopping("root_gone");
    fm->running = 0;
}

void InotifyMonitor::flush_pending(FileMonitor *fm, FileMonitorCallback cb) {
    flush_pending_now(fm);
    work_off(fm);
    deliver(fm, cb);
}

void InotifyMonitor::flush_pending_now(FileMonitor *fm) {
    tell_moved_out(fm);
    // What was kept while it waited comes after it.
    release_between();
}

void InotifyMonitor::tell_moved_out(FileMonitor *fm) {
    std::optional<RenamePairer::Held> from = pairer_.take();
    if (!from) return;
    FileMonitorEvent ev = from->event();
    ev.moved = FSE_MOVED_OUT;
    watcher_.entry_moved(from->wd, from->name, from->position, -1, {});
    if (from->node == WatchRegistry::none) {
        if (from->unkept_adoption) {
            // Found in the tree by a walk, most likely, at a place not kept:
            // a move within the tree to a place unknown, marked.
            ev.moved = FSE_MOVED_WITHIN;
            ev.place_unknown = true;
        }
        emit(ev);
        if (from->owed_walk) settle_left(fm, false);  // the walk owed for it is void
        return;
    }
    // A directory a walk found moved within the tree meanwhile: renamed to
    // where it is, and a walk owed beneath it may find its way now.
    if (watcher_.registry().path(from->node) != from->registered) {
        dirs_.left(std::move(*from));
        retry_deferred(fm);
        settle_left(fm, false);
        return;
    }
    // Out of sight: it moved out, as far as can be told now. A walk still
    // owed, or one that listed a new directory after this move (which the
    // directory may have passed through), may yet find it in the tree: until
    // the monitor has caught up it keeps its watches, and what happens in it
    // is held back. So does one whose moved-to may still come: the wait for
    // it ended at its bound, with more queued. Otherwise it left.
    emit(ev);
    const bool may_come = between_.size() >= max_between;
    if (!may_come && !watcher_.walks_owed() && !watcher_.listed_since(from->position)) {
        watcher_.unwatch_subtree(from->node);
        return;
    }
    from->told = true;
    dirs_.detach(from->node, from->left_from.empty() ? from->file : from->left_from);
    dirs_.left(std::move(*from));
}

class InotifyMonitor::Settling final : public DirectoryPlaces::Teller {
public:
    Settling(InotifyMonitor &mon, FileMonitor *fm) : mon_(mon), fm_(fm) {}
    void returned(const RenamePairer::Held &h, const std::string &now, bool say) override {
        mon_.report_return(h, now, say);
    }
    void lost(const RenamePairer::Held &h) override {
        FileMonitorEvent ev = h.event();
        ev.moved = FSE_MOVED_OUT;
        if (!h.told) mon_.emit(ev);
    }
    // Back in the tree: handled once the pass is done, in order, and
    // followed all the same (a directory made in it is watched).
    void release(const HeldBack::Record &r, bool marked) override {
        Replay back;
        back.pass.released = true;
        back.pass.marked = marked;
        back.record = r;
        mon_.enqueue(std::move(back));
    }
    void unknown_place(const inotify_event *ie) override { mon_.report_unknown_place(fm_, ie); }
    void unwatch(int node) override { mon_.watcher_.unwatch_subtree(node); }

private:
    InotifyMonitor &mon_;
    FileMonitor *fm_;
};

// Directories that seemed to leave the tree. One a walk found within it is
// reported where it is (as moved in, when its leaving was told already),
// and what was held back of it is handled now. Once the monitor has caught
// up (final), nothing can find the others any more: they are unwatched, and
// what they held back is reported at the places last known, marked as
// unknown, for they may have been in the tree all along.
void InotifyMonitor::settle_left(FileMonitor *fm, bool final, int told) {
    Settling settling(*this, fm);
    dirs_.settle(settling, final, told, !replay_.empty());
}

void InotifyMonitor::report_return(const RenamePairer::Held &h, const std::string &now, bool say) {
    FileMonitorEvent ev = h.event();
    if (h.told) {
        ev.file = now.c_str();  // its leaving was told: now it is back
        ev.moved = FSE_MOVED_IN;
        ev.place_unknown = false;  // where it is now is known
    } else {
        ev.newfile = now.c_str();
    }
    if (say) emit(ev);
}

// Of a directory that never came back, which may have been in the tree all
// along: what happened in it, at the path last known, marked.
void InotifyMonitor::report_unknown_place(FileMonitor *fm, const inotify_event *ie) {
    Notification n;
    translate(ie, watcher_.registry(), rooted(fm), n, watcher_.root_file_wd());
    if (!n.reported || n.notice != Notice::none || !n.named()) return;
    FileMonitorEvent ev{};
    ev.type = n.type;
    ev.kind = kind_of_mask(n.mask);
    ev.file = n.file.c_str();
    if (n.file != n.full) ev.full_file = n.full.c_str();
    ev.place_unknown = true;
    // Half of a rename, whose other half is not known: the move out or in
    // that it tells.
    if (n.mask & IN_MOVED_FROM) ev.moved = FSE_MOVED_OUT;
    if (n.mask & IN_MOVED_TO) ev.moved = FSE_MOVED_IN;
    attribute(fm, n, &ev);
    emit(ev);
}

void InotifyMonitor::catch_up(FileMonitor *fm, FileMonitorCallback cb) {
    catch_up_now(fm);
    deliver(fm, cb);
}

void InotifyMonitor::catch_up_now(FileMonitor *fm) {
    // A moved-from still waiting for its other half settles first: it may
    // carry a walk that finds what seemed to leave.
    if (pairer_.pending()) return;
    dirs_.moves().set_handling(stream_.horizon());
    retry_deferred(fm);
    settle_left(fm, true);
    // What the settling released, handled before anything is forgotten.
    work_off(fm);
    watcher_.drop_deferred();
    // Every move a walk got ahead of has been read by now.
    dirs_.moves().drop_adoptions();
    dirs_.caught_up();
    places_.caught_up(stream_.horizon());
    if (!uncovered_.empty()) watch_uncovered();
    // Walks were owed that could not be kept: what they would have found is
    // found by watching the tree anew.
    if (watcher_.take_walks_dropped() && fm->running != 0) resync(fm, "moved_too_fast");
}

bool InotifyMonitor::locate_own(int fd, OwnPlaces::Place &out) const {
    std::string where;
    if (!read_link("/proc/self/fd/" + std::to_string(fd), where)) return false;
    // An unlinked file's path has a suffix: its place is its last name.
    constexpr std::string_view deleted = " (deleted)";
    struct stat st {};
    if (where.ends_with(deleted) && fstat(fd, &st) == 0 && st.st_nlink == 0)
        where.resize(where.size() - deleted.size());
    const WatchRegistry &reg = watcher_.registry();
    int node = reg.node_of(watcher_.root_wd());
    if (node == WatchRegistry::none || watcher_.root_file_wd() >= 0) return false;
    std::string root = reg.path(node);
    if (!root.starts_with('/')) {
        std::string cwd;
        if (!read_link("/proc/self/cwd", cwd)) return false;
        root = root == "." ? cwd : cwd + "/" + root;
    }
    if (!path::is_within(where, root) || where == root) return false;
    std::string_view rest = std::string_view(where).substr(root == "/" ? 1 : root.size() + 1);
    for (size_t slash; (slash = rest.find('/')) != std::string_view::npos; rest.remove_prefix(slash + 1)) {
        node = reg.child(node, rest.substr(0, slash));
        if (node == WatchRegistry::none) return false;
    }
    if (reg.wd(node) < 0) return false;
    out.wd = reg.wd(node);
    out.name.assign(rest);
    return true;
}

// Walks of new directories that were not where the registry had them, once
// a directory moved: what they find is reported as created, and what they
// take back is reported as renamed.
void InotifyMonitor::retry_deferred(FileMonitor *fm, int told) {
    std::vector<TreeWatcher::Found> found;
    watcher_.retry_deferred(found);
    report_created(fm, found);
    if (dirs_.any_left()) settle_left(fm, false, told);
}

void InotifyMonitor::report_created(FileMonitor *fm, const std::vector<TreeWatcher::Found> &found) {
    for (const TreeWatcher::Found &f : found)
        report_found(fm, f, f.is_dir ? FSE_CREATE_DIR : FSE_CREATE_FILE);
}

void InotifyMonitor::report_found(FileMonitor *fm, const TreeWatcher::Found &f, int type) {
    FileMonitorEvent ev{};
    ev.type = type;
    created_path_.assign(f.path, rooted(fm) ? 0 : f.name_at);
    ev.file = created_path_.c_str();
    if (created_path_ != f.path) ev.full_file = f.path.c_str();
    Notification n;
    n.full = f.path;
    attribute(fm, n, &ev);
    emit(ev);
}

ssize_t InotifyMonitor::read_batch(FileMonitor *fm, FileMonitorCallback cb) {
    NotificationStream::Batch batch;
    const ssize_t n = stream_.next_batch(batch);
    if (n <= 0) return n;
    note_batch_read();
    dirs_.moves().count_unseen_moves(batch.base, after_dir_move_);
    in_batch_ = true;
    NotificationStream::for_each(batch, [&](const inotify_event *ie, uint64_t position) {
        if (ie->mask & IN_MOVE_SELF) dirs_.moves().moved_self(ie->wd, position, after_dir_move_);
        after_dir_move_ = MovesAhead::after_dir_move(after_dir_move_, *ie);
        dirs_.moves().set_handling(position);
        handle(fm, ie, cb, position);
        // What follows an overflow in the batch is the old instance's: the
        // batch is left before the resync replaces it.
        if (resync_due_) return false;
        // Before anything after a walk that found directories ahead of
        // their moves.
        dirs_.moves().count_unseen_moves(position + 1, after_dir_move_);
        return true;
    });
    in_batch_ = false;
    // Caught up with records kept for a moved-to that did not come: the
    // moved-from is told as moved out, and they follow.
    if (!between_.empty() && !resync_due_ && !stream_.has_backlog() && stream_.queued() == 0) {
        flush_pending_now(fm);
        work_off(fm);
        deliver(fm, cb);
    }
    if (resync_due_) {
        resync(fm);
        work_off(fm);
        deliver(fm, cb);
    }
    return n;
}

void InotifyMonitor::own_access(const char *path, bool (*access)(void *ctx), void *ctx, bool reads_only) {
    const uint64_t from = stream_.horizon();
    if (access(ctx)) own_.declare(path, from, stream_.horizon(), reads_only);
}

void InotifyMonitor::reset() {
    replay_.clear();
    between_.clear();
    outbox_.clear();
    resync_due_ = false;
    dirs_.clear();
    unmounted_.clear();
    uncovered_.clear();
    root_gone_ = false;
    watcher_.reset();
    stream_.reset();
    pairer_.reset();
    own_.clear();
    places_.clear();
}
