// The inotify backend: lifecycle and read loop.
#include "backend/inotify/inotify.h"

#include <poll.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "backend/inotify/inotify_monitor.h"
#include "backend/report_flush.h"
#include "backend/stop_signals.h"
#include "common/mountinfo.h"
#include "common/path.h"
#include "escape.h"
#include "run_notice.h"

FileMonitorBackend fmb_inotify = {"inotify", fm_begin, fm_loop, fm_end, fm_own_access, fm_own_reads};

namespace {

// How long a moved-from waits for its moved-to while nothing else comes.
constexpr long pending_move_wait_ns = 30'000'000;
// While notifications keep coming, a read that would find fewer than this
// many bytes waits a moment first, and so does a queue that just ran dry, so
// that one wake-up serves a batch rather than a single notification. The
// first notification after an idle wait is read at once. A stop ends any
// wait at once. The wait is short beside what the kernel's queue holds:
// below 16 KiB queued (about 500 notifications) and a millisecond of the
// fastest writer (a few thousand) stay far under its default of 16,384.
constexpr size_t coalesce_below_bytes = 16 * 1024;
constexpr long coalesce_wait_ns = 1'000'000;
// The report is flushed before any wait that may last, and before a
// moved-from waits for its moved-to; else as ReportFlush says.

// What a wait of the loop came to.
enum class Wait { read, again, stop };

// Mounts made beneath the root while the monitor runs: inotify says nothing
// of them (the watch of a directory stays on the directory a mount covers),
// so the mount table is polled, and each new mount's top directory is
// watched in place of the one it covers. An unmount the kernel tells
// (IN_UNMOUNT) once the filesystem is shut down, which a lazy unmount of a
// busy one puts off: the table tells it at once, and the directory now at
// its mount point is watched in place of the mount's.
class MountFollower {
public:
    // Reads the mounts there are now; root: the watch root as given.
    void start(const char *root) {
        known_.clear();
        char *real = realpath(root, nullptr);
        root_ = real != nullptr ? real : "";
        free(real);
        if (root_.empty() || !table_.open() || !table_.read(known_)) table_.close();
    }
    void stop() { table_.close(); }
    int poll_fd() const { return table_.poll_fd(); }
    bool changed() const { return table_.changed(); }

    // The table changed: the mount points beneath the root where a mount
    // was made or taken away are watched anew.
    void follow(InotifyMonitor &mon) {
        std::vector<MountEntry> table;
        if (!table_.read(table)) return;
        for (const std::string &point : mount_points_changed(known_, table, root_))
            mon.mounted_on(path::beneath(point, root_).value_or(""));
        warn_covered(table);
        known_ = std::move(table);
    }

private:
    // A filesystem mounted on the root itself hides the tree the watches
    // are on: said once per such mount.
    void warn_covered(const std::vector<MountEntry> &table) const {
        for (const MountEntry &m : table) {
            if (m.point != root_ ||
                std::any_of(known_.begin(), known_.end(), [&m](const MountEntry &k) { return k.id == m.id; }))
                continue;
            static constexpr const char *why =
                "a filesystem was mounted on it: only the tree it covers is watched";
            fprintf(stderr, "Warning: cannot watch %s: %s\n", escaped(root_).c_str(), why);
            notice_unwatched(root_.c_str(), 0, why);
        }
    }

    MountTable table_;
    std::vector<MountEntry> known_;  // the table as last read
    std::string root_;               // resolved: the table has resolved paths
};

MountFollower &mount_follower() {
    static MountFollower f;
    return f;
}

// The loop's waits, which a stop ends at once.
class LoopWaits {
public:
    explicit LoopWaits(InotifyMonitor &mon) : mon_(mon) {}

    Wait next(FileMonitor *fm, FileMonitorCallback cb) {
        const size_t queued = mon_.stream().queued();
        if (queued == 0) return idle(fm, cb);
        // While they keep coming, a short wait lets a batch gather when
        // little is queued.
        const bool wait = flowing_ && queued < coalesce_below_bytes;
        flowing_ = true;
        report_.flush_if_due();  // what earlier reads reported
        report_.reported();      // what the read reports is not flushed yet
        if (!wait) return Wait::read;
        return signals_.wait(fm->running, nullptr, 0, &gather) < 0 ? Wait::stop : Wait::read;
    }

private:
    // Nothing queued: what was reported leaves now, before any wait. The
    // report has a stream of its own: every stream is flushed.
    Wait idle(FileMonitor *fm, FileMonitorCallback cb) {
        mon_.catch_up(fm, cb);
        MountFollower &mounts = mount_follower();
        // A change of the mount table is followed once the monitor has
        // caught up, when nothing waits to be paired or settled: what was
        // queued in a directory before a mount covered it is read first,
        // while its watch is still known.
        if (mounts.changed()) mounts_changed_ = true;
        if (mounts_changed_ && !mon_.has_pending()) {
            mounts_changed_ = false;
            mounts.follow(mon_);
            return Wait::again;
        }
        if (flowing_) {
            // Notifications were flowing: give the next ones a moment to
            // gather rather than waking for the first of them.
            flowing_ = false;
            if (report_.due()) report_.flush();
            return signals_.wait(fm->running, nullptr, 0, &gather) < 0 ? Wait::stop : Wait::again;
        }
        // Nothing came in the short wait either. What was reported since
        // the last flush may wait out the rest of the flush bound for more
        // to come, rather than a write for a few lines; a wait that may
        // last, and a moved-from's wait for its moved-to, come only after
        // the flush.
        if (report_.dirty() && !mon_.has_pending()) {
            const int64_t left = report_.left_ns();
            if (left > 0) return wait_flush_due(fm, left);
        }
        report_.flush();
        return wait_for_more(fm, cb, mounts);
    }

    // Everything reported has left: waits for notifications, a change of
    // the mount table, or the end of a moved-from's wait for its moved-to.
    Wait wait_for_more(FileMonitor *fm, FileMonitorCallback cb, MountFollower &mounts) {
        pollfd pfd[2] = {{mon_.stream().poll_fd(), POLLIN, 0}, {mounts.poll_fd(), POLLPRI, 0}};
        const timespec move_wait{0, pending_move_wait_ns};
        const nfds_t n = pfd[1].fd >= 0 && !mon_.has_pending() ? 2 : 1;
        const int ready = signals_.wait(fm->running, pfd, n, mon_.has_pending() ? &move_wait : nullptr);
        if (ready < 0) return Wait::stop;
        if (ready == 0) {
            mon_.flush_pending(fm, cb);
            return Wait::again;
        }
        if (n == 2 && (pfd[1].revents & (POLLPRI | POLLERR)) != 0) {
            mounts_changed_ = true;
            if (pfd[0].revents == 0) return Wait::again;
        }
        return Wait::read;
    }

    // Waits for the stream at most left_ns, and flushes the report when
    // nothing came by then.
    Wait wait_flush_due(FileMonitor *fm, int64_t left_ns) {
        pollfd pfd{mon_.stream().poll_fd(), POLLIN, 0};
        const timespec left{0, static_cast<long>(left_ns)};
        const int ready = signals_.wait(fm->running, &pfd, 1, &left);
        if (ready < 0) return Wait::stop;
        // Notifications flow again: the next read waits for a batch.
        if (ready > 0)
            flowing_ = true;
        else
            report_.flush();
        return Wait::again;
    }

    static constexpr timespec gather{0, coalesce_wait_ns};
    InotifyMonitor &mon_;
    const StopSignals signals_;
    bool flowing_ = false;
    bool mounts_changed_ = false;  // the mount table changed, and is not followed yet
    ReportFlush report_;
};

}  // namespace

bool fm_begin(FileMonitor *fm) {
    fm->control_c = fm_control_c;
    InotifyMonitor &mon = inotify_monitor();
    mon.reset();
    if (!mon.stream().open()) {
        perror("inotify_init");
        return false;
    }
    const char *root = fm->root != nullptr ? fm->root : ".";
    // The table is read before the walk: a mount made during it is followed
    // as new, even when the walk went into it already.
    mount_follower().start(root);
    if (const int err = mon.watch_tree(root, &fm->running); err != 0) {
        fprintf(stderr, "Cannot watch %s: %s\n", escaped(root).c_str(), strerror(err));
        return false;
    }
    if (fm->running != 0) notice_ready(static_cast<long long>(mon.watched()));
    return true;
}

bool fm_loop(FileMonitor *fm, FileMonitorCallback cb) {
    InotifyMonitor &mon = inotify_monitor();
    if (!mon.stream().is_open()) return false;
    LoopWaits waits(mon);
    bool result = true;
    while (fm->running) {
        if (mon.has_backlog()) {
            mon.read_batch(fm, cb);
            continue;
        }
        const Wait w = waits.next(fm, cb);
        if (w == Wait::again) continue;
        if (w == Wait::stop || mon.read_batch(fm, cb) <= 0) {
            result = false;
            break;
        }
    }
    mon.flush_pending(fm, cb);
    mon.catch_up(fm, cb);
    return result;
}

bool fm_end(FileMonitor *) {
    InotifyMonitor &mon = inotify_monitor();
    const bool closed = mon.stream().is_open();
    mount_follower().stop();
    mon.stream().close();
    mon.reset();
    mon.restore_queue_setting();
    return closed;
}

void fm_control_c(void) { inotify_monitor().stream().close(); }

void fm_own_access(const FileMonitor *, const char *path, bool (*access)(void *ctx), void *ctx) {
    inotify_monitor().own_access(path, access, ctx);
}

void fm_own_reads(const FileMonitor *, const char *path, bool (*access)(void *ctx), void *ctx) {
    inotify_monitor().own_access(path, access, ctx, true);
}
