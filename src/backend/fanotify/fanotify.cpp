// The fanotify backend: the kernel names the process behind every event.
//
// One mark on the whole filesystem that holds the root, and one on each
// filesystem mounted beneath it (FanMounts), see every directory of the tree
// from the start, new ones included, so nothing is walked and no subtree can
// be missed; mounts made and taken away while the monitor runs are followed.
// Records name their file by directory handle and entry name; the monitor
// resolves the handle to a path and drops whatever lies outside the root
// before anything else.
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "backend/fanotify/fan_mounts.h"
#include "backend/fanotify/fanotify_mask.h"
#include "backend/fanotify/fanotify_monitor.h"
#include "backend/fanotify/record_batch.h"
#include "backend/report_flush.h"
#include "backend/stop_signals.h"
#include "common/fd.h"
#include "common/path.h"
#include "run_notice.h"
#include "trawlet.h"

namespace {

struct FanotifyState {
    UniqueFd group;    // the fanotify group
    UniqueFd mount;    // a descriptor on the root's filesystem, for handles
    FanMounts mounts;  // the filesystems mounted beneath the root
    FanotifyMonitor monitor;
    RecordBatch batch;
};

FanotifyState &state() {
    static FanotifyState s;
    return s;
}

// Directory-entry records with the parent's handle and the entry's name, the
// object's own handle besides (so that a creation and a deletion of the same
// name are merged by the kernel only when they concern one object), and
// renames as one record.
constexpr unsigned init_flags = FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_REPORT_DFID_NAME_TARGET;

// The group, with a queue that never drops records when the kernel grants one
// (CAP_SYS_ADMIN): a burst that outruns the reader waits in kernel memory
// instead of being lost. Otherwise the queue holds
// fs.fanotify.max_queued_events records and an overflow is said.
int open_group() {
    const int fd = fanotify_init(init_flags | FAN_UNLIMITED_QUEUE, O_RDONLY | O_CLOEXEC);
    if (fd >= 0 || (errno != EPERM && errno != EINVAL)) return fd;
    return fanotify_init(init_flags, O_RDONLY | O_CLOEXEC);
}

// The absolute root to watch: the front end's, or the working directory.
bool watch_root(const FileMonitor *fm, std::string &out) {
    if (fm->root != nullptr && fm->root[0] != '\0') {
        out = fm->root;
        return true;
    }
    char *cwd = realpath(".", nullptr);
    if (cwd == nullptr) {
        perror("realpath");
        return false;
    }
    out = cwd;
    free(cwd);
    return true;
}

// A descriptor that open_by_handle_at accepts for the filesystem of root:
// the root directory itself, or the directory that holds a root that is not
// one.
int open_mount_fd(const std::string &root) {
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 && errno == ENOTDIR) {
        const std::string dir(path::parent(root));
        fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    }
    return fd;
}

bool fan_begin(FileMonitor *fm) {
    FanotifyState &s = state();
    std::string root;
    if (!watch_root(fm, root)) return false;
    s.group.reset(open_group());
    if (!s.group) {
        perror("fanotify_init");
        return false;
    }
    // Listening before the mark is placed: every record comes after.
    s.monitor.actors().start(s.group.get(), s.batch);
    // Opened before the mark exists: its own opening is not an event.
    s.mount.reset(open_mount_fd(root));
    if (!s.mount) {
        perror("open");
        return false;
    }
    const uint64_t mask = fan_wanted_mask(fan_event_mask());
    if (fanotify_mark(s.group.get(), FAN_MARK_ADD | FAN_MARK_FILESYSTEM, mask, AT_FDCWD, root.c_str()) != 0) {
        perror("fanotify_mark");
        return false;
    }
    s.mounts.start(s.group.get(), root, s.mount.get(), mask);
    s.monitor.start(std::move(root), static_cast<int32_t>(getpid()), s.mount.get());
    s.monitor.set_mounts(&s.mounts);
    s.monitor.ignore_busy_outside(s.group.get());
    if (fm->running != 0) notice_ready(-1, static_cast<long long>(s.mounts.marked()));
    return true;
}

// Hands the first count records of the batch to the monitor, stamped with
// the time they were read.
void report_batch(FanotifyState &s, size_t count, FileMonitor *fm, FileMonitorCallback cb) {
    const std::vector<FanRecord> &records = s.batch.records();
    const uint64_t tstamp = encoded_now();
    s.monitor.actors().read_batch(s.batch.position(), records, count);
    s.monitor.begin_batch(records);
    for (size_t i = 0; i < count && i < records.size(); ++i) s.monitor.handle(fm, records[i], cb, tstamp, i);
}

// What the monitor does with the records of each read, before any of them is
// handled (see RecordBatch::Dating). True when what is queued behind the
// records may still date them: the kernel was asked where a directory is, or
// records of the read were kept. A read whose records were all dropped as
// lying outside the tree, and that asked nothing, ends the batch: a writer
// elsewhere on the filesystem keeps the queue from ever running dry.
bool date_records(FanotifyState &s, std::vector<FanRecord> &records, size_t from, bool extends) {
    s.monitor.drop_foreign(records, from, extends);
    const bool kept = records.size() > from;
    return s.monitor.date_batch(records, extends) || kept;
}

// Reads one batch and hands it to the monitor. False on a read error or a
// record of a layout this program does not know.
bool dispatch(FanotifyState &s, FileMonitor *fm, FileMonitorCallback cb) {
    const auto date = [&s](std::vector<FanRecord> &records, size_t from, bool extends) {
        return date_records(s, records, from, extends);
    };
    switch (s.batch.gather(s.group.get(), date)) {
        case RecordBatch::Gathered::retry: return true;
        case RecordBatch::Gathered::failed: return false;
        case RecordBatch::Gathered::batch: break;
    }
    report_batch(s, s.batch.ready(), fm, cb);
    s.batch.finish();
    s.monitor.actors().handled(s.batch.unhandled());
    return s.batch.known_layout();
}

// Reports the records a batch kept for the next one, when there is none.
void report_kept(FanotifyState &s, FileMonitor *fm, FileMonitorCallback cb) {
    RecordBatch &b = s.batch;
    if (b.empty()) return;
    date_records(s, b.records(), 0, false);
    report_batch(s, b.records().size(), fm, cb);
    b.finish(false);
    s.monitor.actors().handled(b.unhandled());
}

// While records keep coming, a read that would find fewer than this many
// bytes waits a moment first, and so does a queue that just ran dry: one
// wake-up then serves a batch rather than a record, and the kernel merges the
// records of one file that wait together. The first record after an idle
// wait is read at once. A millisecond of the fastest writer is a few
// thousand records, far below what the queue holds.
constexpr int coalesce_below_bytes = 32 * 1024;
constexpr long coalesce_wait_ns = 1'000'000;
// The mark sees the whole filesystem: while what comes lies outside the tree,
// the wait doubles after each batch that reported nothing, up to this, so
// that a busy filesystem around a quiet tree wakes the monitor seldom and its
// records merge in the queue. Whatever the tree reports brings the wait back
// to the shortest.
constexpr long quiet_wait_max_ns = 10'000'000;
// The report is flushed before any wait that may last; else as
// ReportFlush says.

// What a wait of the loop came to. mounts: the mount table changed.
enum class Wait { read, again, stop, mounts };

// The loop's waits, which a stop ends at once, and a change of the mount
// table too.
class LoopWaits {
public:
    LoopWaits(int group, const FanMounts &mounts, Actors &actors, const RecordBatch &batch)
        : group_(group), mounts_(mounts), actors_(actors), batch_(batch) {}

    // reported: the last batch reported something.
    Wait next(FileMonitor *fm, bool reported) {
        gather_ns_ = reported ? coalesce_wait_ns : std::min(gather_ns_ * 2, quiet_wait_max_ns);
        if (reported) report_.reported();  // what it reported is not flushed yet
        int queued = 0;
        if (ioctl(group_, FIONREAD, &queued) != 0) queued = 1;  // not told: read and see
        // The mount table is looked at between batches too, so that a stream
        // that never runs dry does not keep a new mount unmarked. A change is
        // followed once the batch queued when it was seen is read: records of
        // a filesystem just unmounted are placed while it is still known.
        const bool due = mounts_due_;
        mounts_due_ = mounts_.changed();
        if (due || (mounts_due_ && queued == 0)) {
            mounts_due_ = false;
            return Wait::mounts;
        }
        if (queued == 0) return idle(fm);
        report_.flush_if_due();
        const bool wait = flowing_ && queued < coalesce_below_bytes;
        flowing_ = true;
        if (!wait) return Wait::read;
        return gather(fm) ? Wait::read : Wait::stop;
    }

private:
    // False when a stop came.
    bool gather(FileMonitor *fm) const {
        const timespec t{0, gather_ns_};
        return signals_.wait(fm->running, nullptr, 0, &t) >= 0;
    }

    // Nothing queued. Records were flowing: the next ones get a moment to
    // gather. Nothing came in that moment either: what was reported since
    // the last flush may wait out the rest of the flush bound for more to
    // come, rather than a write for a few lines. A wait that may last comes
    // only after the flush. The report has a stream of its own: every stream
    // is flushed.
    Wait idle(FileMonitor *fm) {
        if (flowing_) {
            flowing_ = false;
            if (report_.due()) report_.flush();
            return gather(fm) ? Wait::again : Wait::stop;
        }
        if (report_.dirty()) {
            const int64_t left = report_.left_ns();
            if (left > 0) return wait_flush_due(fm, left);
        }
        report_.flush();
        pollfd pfd[2] = {{group_, POLLIN, 0}, {mounts_.poll_fd(), POLLPRI, 0}};
        // Every record read was handled: while it waits, the process events
        // can see where the queue stands.
        actors_.idle(batch_.empty(), batch_.position());
        const int ready = signals_.wait(fm->running, pfd, pfd[1].fd >= 0 ? 2 : 1, nullptr);
        actors_.idle(false, batch_.position());
        if (ready < 0 || (pfd[0].revents & (POLLERR | POLLNVAL))) return Wait::stop;
        if (pfd[1].revents & (POLLPRI | POLLERR)) {
            if (!(pfd[0].revents & POLLIN)) return Wait::mounts;
            mounts_due_ = true;
        }
        gather_ns_ = coalesce_wait_ns;
        return Wait::read;
    }

    // Waits for records at most left_ns, and flushes the report when none
    // came by then.
    Wait wait_flush_due(FileMonitor *fm, int64_t left_ns) {
        pollfd pfd{group_, POLLIN, 0};
        const timespec left{0, static_cast<long>(left_ns)};
        const int ready = signals_.wait(fm->running, &pfd, 1, &left);
        if (ready < 0 || (pfd.revents & (POLLERR | POLLNVAL))) return Wait::stop;
        // Records flow again: the next read waits for a batch.
        if (ready > 0)
            flowing_ = true;
        else
            report_.flush();
        return Wait::again;
    }

    const int group_;
    const FanMounts &mounts_;
    Actors &actors_;
    const RecordBatch &batch_;
    bool mounts_due_ = false;  // the mount table changed: followed after the next batch
    const StopSignals signals_;
    bool flowing_ = false;
    long gather_ns_ = coalesce_wait_ns;
    ReportFlush report_;
};

bool fan_loop(FileMonitor *fm, FileMonitorCallback cb) {
    FanotifyState &s = state();
    if (!s.group) return false;

    LoopWaits waits(s.group.get(), s.mounts, s.monitor.actors(), s.batch);
    uint64_t reported = s.monitor.reported();
    bool ok = true;
    while (ok && fm->running) {
        const Wait w = waits.next(fm, s.monitor.reported() != reported);
        reported = s.monitor.reported();
        if (w == Wait::mounts && s.mounts.sync()) s.monitor.mounts_changed();
        if (w == Wait::again || w == Wait::mounts) continue;
        ok = w == Wait::read && dispatch(s, fm, cb);
    }
    // A stop comes between batches: what the last one kept was read, and is
    // reported.
    report_kept(s, fm, cb);
    return ok;
}

bool fan_end(FileMonitor *) {
    FanotifyState &s = state();
    const bool open = static_cast<bool>(s.group) || static_cast<bool>(s.mount);
    s.mounts.reset();
    s.group.reset();
    s.mount.reset();
    s.monitor.reset();
    return open;
}

}  // namespace

// The monitor's own accesses are told by its pid: no hook is needed.
FileMonitorBackend fmb_fanotify = {"fanotify", fan_begin, fan_loop, fan_end, nullptr, nullptr};
