// The inotify backend: its descriptor, lifecycle and read loop.
#include "backend/inotify/inotify.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <string>

#include "backend/inotify/own_access.h"
#include "backend/inotify/inotify_monitor.h"
#include "backend/stop_signals.h"

FileMonitorBackend fmb_inotify = {"inotify", fm_begin, fm_loop, fm_end};

namespace {

int fd = -1;

// Where the stream of notifications will stand once everything queued now
// has been read.
uint64_t stream_horizon();

// How long a moved-from waits for its moved-to while nothing else comes.
constexpr long pending_move_wait_ns = 30'000'000;
// While notifications keep coming, a read that would find fewer than this
// many bytes waits a moment first, and so does a queue that just ran dry, so
// that one wake-up serves a batch rather than a single notification. The
// first notification after an idle wait is read at once, and the report is
// flushed before every wait.
constexpr int coalesce_below_bytes = 16 * 1024;
constexpr long coalesce_wait_ns = 200'000;

}  // namespace

InotifyMonitor &inotify_monitor() {
    static InotifyMonitor monitor;
    return monitor;
}

namespace {

uint64_t stream_horizon() { return inotify_monitor().horizon(); }

}  // namespace

void setPathForFd(int wd, const char *path) {
    inotify_monitor().registry().add(wd, WatchRegistry::none, path);
}

const char *getPathForFd(int wd) {
    static std::string path;
    if (wd == -1) return nullptr;
    WatchRegistry &reg = inotify_monitor().registry();
    const int node = reg.node_of(wd);
    path.clear();
    if (node != WatchRegistry::none) reg.append_path(node, path);
    return path.c_str();
}

bool invalidPathForFd(int wd) { return inotify_monitor().registry().invalidate(wd); }

void freePathForFd(void) { inotify_monitor().registry().clear(); }

bool fm_begin(FileMonitor *fm) {
    fm->control_c = fm_control_c;
    fd = inotify_init1(IN_CLOEXEC);
    if (fd == -1) {
        perror("inotify_init");
        return false;
    }
    InotifyMonitor &mon = inotify_monitor();
    mon.reset();
    mon.set_fd(fd);
    own_access_tracking(true, stream_horizon);
    mon.watch_tree(fm->root != nullptr ? fm->root : ".");
    return true;
}

bool fm_loop(FileMonitor *fm, FileMonitorCallback cb) {
    if (fd == -1) return false;
    InotifyMonitor &mon = inotify_monitor();

    const StopSignals signals;

    bool result = true;
    pollfd pfd{fd, POLLIN, 0};
    bool flowing = false;
    while (fm->running) {
        if (mon.has_backlog()) {
            mon.read_batch(fm, cb);
            continue;
        }
        int queued = 0;
        if (ioctl(fd, FIONREAD, &queued) != 0) queued = 0;
        static const timespec gather{0, coalesce_wait_ns};
        static const timespec no_wait{0, 0};
        int ready;
        if (queued == 0) {
            // Nothing queued: what was reported leaves now, before any wait.
            fflush(stdout);
            if (flowing) {
                // Notifications were flowing: give the next ones a moment to
                // gather rather than waking for the first of them.
                flowing = false;
                if (ppoll(nullptr, 0, &gather, signals.waiting()) < 0) {
                    result = false;
                    break;
                }
                continue;
            }
            const timespec move_wait{0, pending_move_wait_ns};
            ready = ppoll(&pfd, 1, mon.has_pending() ? &move_wait : nullptr, signals.waiting());
            if (ready == 0) {
                mon.flush_pending(fm, cb);
                continue;
            }
        } else {
            // While they keep coming, a short wait lets a batch gather when
            // little is queued. Either way the stop signals get their chance
            // here, also when the queue never runs dry.
            const bool wait = flowing && queued < coalesce_below_bytes;
            ready = ppoll(nullptr, 0, wait ? &gather : &no_wait, signals.waiting()) < 0 ? -1 : 1;
            flowing = true;
        }
        if (ready < 0) {
            result = false;
            break;
        }
        if (mon.read_batch(fm, cb) <= 0) {
            result = false;
            break;
        }
    }
    mon.flush_pending(fm, cb);
    return result;
}

bool fm_end(FileMonitor *) {
    bool closed = false;
    if (fd != -1) {
        close(fd);
        fd = -1;
        closed = true;
    }
    InotifyMonitor &mon = inotify_monitor();
    mon.reset();
    mon.set_fd(-1);
    own_access_tracking(false);
    return closed;
}

void fm_control_c(void) {
    if (fd != -1) {
        close(fd);
        fd = -1;
        inotify_monitor().set_fd(-1);
    }
}
