// The inotify monitor: it hands each notification of its stream through a
// fixed sequence of steps, each done by the piece whose job it is:
//
//   drop own noise   the tree watcher's removed watches and listing closes
//   translate        the translator: type and paths, a pure function
//   notices          warnings the notification calls for; queue overflow
//   resync           after an overflow, the tree watched anew (resync.h)
//   own output       anything of the monitor's own output files (own_places.h)
//   own access       the backup's reads
//   attribute        owner and process (the only step that asks the system)
//   pair renames     the rename pairer
//   deliver, follow  the event to the sink; the tree watcher follows
//                    directories created, moved, deleted
#pragma once

#include <sys/inotify.h>
#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "backend/inotify/directory_places.h"
#include "backend/inotify/event_outbox.h"
#include "backend/inotify/held_back.h"
#include "backend/inotify/notification_stream.h"
#include "backend/inotify/own_access.h"
#include "backend/inotify/own_places.h"
#include "backend/inotify/queue_overflow.h"
#include "backend/inotify/rename_pairer.h"
#include "backend/inotify/translator.h"
#include "backend/inotify/tree_watcher.h"
#include "trawlet.h"

class InotifyMonitor {
public:
    InotifyMonitor();
    // Its own-output places ask it where a file is: it stays where it is.
    InotifyMonitor(const InotifyMonitor &) = delete;
    InotifyMonitor &operator=(const InotifyMonitor &) = delete;

    NotificationStream &stream() { return stream_; }
    const NotificationStream &stream() const { return stream_; }
    WatchRegistry &registry() { return watcher_.registry(); }

    // Watches root and every directory beneath it, quietly; stops early once
    // *running is 0. Returns 0, or the errno of the failure to watch the
    // root itself.
    int watch_tree(const char *root, const volatile sig_atomic_t *running = nullptr) {
        return watcher_.watch_tree(root, running);
    }

    // The number of directories with a watch.
    size_t watched() const { return watcher_.watched(); }

    // Handles one notification: reports what it stands for through cb, in
    // order, keeping a moved-from until its moved-to shows up (in a batch,
    // with what is read meanwhile: see between_). position is
    // where the notification stands in the stream. What the notification
    // releases (records held back of a directory found again) is handled
    // right after it, and only then does cb get the events, from deliver.
    void handle(FileMonitor *fm, const inotify_event *ie, FileMonitorCallback cb,
                uint64_t position = UINT64_MAX);
    // True while a moved-from waits for its moved-to.
    bool has_pending() const { return pairer_.pending(); }
    // Reports a waiting moved-from as moved out of the tree (a directory's,
    // once that is sure: see settle_left).
    void flush_pending(FileMonitor *fm, FileMonitorCallback cb);
    // The monitor has caught up with the kernel: what was left open is
    // settled now.
    void catch_up(FileMonitor *fm, FileMonitorCallback cb);

    // A filesystem was mounted on the directory rel (its path beneath the
    // root, "/"-separated), or unmounted from it: the directory watched there
    // is unwatched with all beneath it, and the one there now (the mount's
    // top directory, or the one it covered) is watched and walked as a
    // directory moved in. Called once the monitor has caught up.
    void mounted_on(std::string_view rel);

    // Handles the next batch of the stream. Returns the number of bytes
    // handled, or what a failed read returned.
    ssize_t read_batch(FileMonitor *fm, FileMonitorCallback cb);
    bool has_backlog() const { return stream_.has_backlog(); }

    // Translates one notification into ev (type, file, owner, process), as
    // handle's first steps do. False when it is not to be reported at all.
    // A queue overflow is warned of and the queue grown, but only handle,
    // which has a sink to report to, watches the tree anew.
    bool translate_one(const FileMonitor *fm, const inotify_event *ie, FileMonitorEvent *ev);

    // Runs access(ctx), the monitor's own access to the file at path; when
    // it reached the file, the notifications it caused are not reported.
    // reads_only: it only read a file it held open.
    void own_access(const char *path, bool (*access)(void *ctx), void *ctx, bool reads_only = false);

    // The accesses declared as the monitor's own.
    OwnAccessLedger &own_accesses() { return own_; }
    // Where the monitor's own output files are.
    OwnPlaces &own_places() { return places_; }

    // Forgets everything but the instance itself.
    void reset();
    // Puts back the queue setting that overflows raised (the run's end).
    void restore_queue_setting() { queue_.restore(); }

private:
    // How a notification comes to step: read from the stream (the default),
    // released from what was held back (released), or put off behind records
    // that its own settling released (deferred, with known: its directory
    // was registered before).
    struct Pass {
        bool deferred = false;
        bool released = false;
        bool marked = false;  // reported as of a place unknown
        bool known = false;
        // Kept while a moved-from waited: whether it closes one of the
        // monitor's own listings, by the expectation's watch and name, is
        // asked again when it is stepped, once the records kept before it
        // (a rename of the directory being listed) were followed. Only that:
        // the other guesses about closes are of the stream as read.
        bool recheck_noise = false;
        bool first() const { return !deferred && !released; }
    };
    struct Replay {
        HeldBack::Record record;
        Pass pass;
    };

    // One notification's steps; what it releases goes to replay_.
    void step(FileMonitor *fm, const inotify_event *ie, uint64_t position, const Pass &pass);
    void report(FileMonitor *fm, const Notification &n, uint64_t position);
    // A directory's moved-from released late whose moved-to was told as a
    // move in already: the directory is where that put it. True when so.
    bool rejoins_moved_in(const Notification &n);
    void hold_back(FileMonitor *fm, const inotify_event *ie, const Notification &n, uint64_t position);
    void defer(const inotify_event *ie, uint64_t position, const Pass &pass);
    static Replay replay_of(const inotify_event *ie, uint64_t position, const Pass &pass);
    bool waits_for_moved_to(FileMonitor *fm, const inotify_event *ie, uint64_t position, const Pass &pass,
                            Notification &n);
    void release_between();
    void enqueue(Replay r);
    // Steps through replay_ until it is empty.
    void work_off(FileMonitor *fm);
    // The one place that calls the sink: the events of the pass, in order.
    void deliver(FileMonitor *fm, FileMonitorCallback sink);
    void emit(const FileMonitorEvent &ev);
    // Tells a waiting moved-from as moved out, then releases what was kept
    // while it waited.
    void flush_pending_now(FileMonitor *fm);
    void tell_moved_out(FileMonitor *fm);
    // True while records wait to be reported with the paths of their time:
    // held back, or released and not stepped yet.
    bool holding() const { return dirs_.holding() || !replay_.empty(); }
    void catch_up_now(FileMonitor *fm);

    // The steps of handle, in order.
    bool is_own_noise(const inotify_event *ie);
    // Translates ie, with the path it had when it was queued; marked: as of
    // a place unknown.
    void translate_dated(const FileMonitor *fm, const inotify_event *ie, Notification &n, uint64_t position,
                         bool marked = false);
    void tell_notice(const Notification &n);
    // reason: the envelope's name for the loss (an overflow, walks dropped).
    void resync(FileMonitor *fm, const char *reason = "queue_overflow");
    bool is_own_access(const Notification &n, uint64_t position);
    // Where the file open at fd is now in the watched tree: the watch of its
    // directory and its name.
    bool locate_own(int fd, OwnPlaces::Place &out) const;
    void attribute(const FileMonitor *fm, const Notification &n, FileMonitorEvent *ev);
    bool pair_rename(FileMonitor *fm, const Notification &n, FileMonitorEvent &ev, uint64_t position);
    void follow_rename(FileMonitor *fm, const RenamePairer::Held &from, const Notification &to);
    // told: a directory whose return was reported already (by its moved-to).
    void settle_left(FileMonitor *fm, bool final, int told = WatchRegistry::none);
    // What settling the directories that left decides, collected: events
    // to the outbox, released records to the replay queue.
    class Settling;
    void report_return(const RenamePairer::Held &h, const std::string &now, bool say);
    void report_unknown_place(FileMonitor *fm, const inotify_event *ie);
    void complete_rename(FileMonitor *fm, const RenamePairer::Held &from, const Notification &n,
                         FileMonitorEvent &ev);
    void hold_moved_from(const Notification &n, const FileMonitorEvent &ev, uint64_t position);
    // told: as for settle_left.
    void retry_deferred(FileMonitor *fm, int told = WatchRegistry::none);
    void deliver_and_follow(FileMonitor *fm, const Notification &n, FileMonitorEvent &ev, uint64_t position);

    // The root was deleted, moved away or unmounted: the run ends.
    void follow_root(FileMonitor *fm, const Notification &n);
    void report_created(FileMonitor *fm, const std::vector<TreeWatcher::Found> &found);
    void report_found(FileMonitor *fm, const TreeWatcher::Found &f, int type);
    // Keeps the kernel's word that the filesystem of a watch was unmounted,
    // and once its removal of the watch follows, what lies at the watched
    // path now (the directory the mount covered) is to be watched.
    void follow_unmount(const Notification &n);
    // Watches the directories that unmounts uncovered, once the monitor has
    // caught up: by then it has read the removal of every watch the unmount
    // took, those beneath them too.
    void watch_uncovered();

    NotificationStream stream_;
    // Its places are dirs_, made after it.
    TreeWatcher watcher_{stream_, dirs_};
    RenamePairer pairer_;
    OwnAccessLedger own_;
    OwnPlaces places_;
    QueueGrowth queue_;
    // The notification being handled. Kept between notifications only so
    // that its paths keep their storage; handle fills it and passes it to
    // each step.
    Notification scratch_;
    std::string created_path_;  // the path of a created entry while it is reported
    bool root_gone_ = false;
    // Watches whose filesystem the kernel said was unmounted, until their
    // removal comes.
    std::unordered_set<int> unmounted_;
    // Where an unmount uncovered a directory: the parent's node and path,
    // and the entry.
    struct Uncovered {
        int parent;
        std::string parent_path;
        std::string name;
    };
    std::vector<Uncovered> uncovered_;
    // Where each directory was at a stream position: the directories that
    // left, what they hold back, the renames that date it.
    DirectoryPlaces dirs_{watcher_.registry(), stream_};
    // MovesAhead::after_dir_move of the notifications read before the one
    // handled.
    bool after_dir_move_ = false;
    // Released or deferred records, in stream order, still to be stepped
    // in this pass.
    std::deque<Replay> replay_;
    // Records read while a moved-from waited for its moved-to, in stream
    // order, stepped once the rename is known (its moved-to came, or the
    // stream was read up to the kernel's queue without it, or the bound
    // was reached: then the moved-from is told as moved out first).
    std::vector<Replay> between_;
    static constexpr size_t max_between = 4096;
    EventOutbox outbox_;
    // An overflow was read: the tree is to be watched anew once the batch
    // it came in is left.
    bool resync_due_ = false;
    bool in_batch_ = false;  // read_batch is stepping through a batch
};

// The monitor the inotify backend runs.
InotifyMonitor &inotify_monitor();
