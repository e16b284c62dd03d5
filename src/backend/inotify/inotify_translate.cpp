// From kernel notifications to events: classification, paths, attribution,
// rename pairing, and the notifications the monitor caused itself.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "backend/inotify/own_access.h"
#include "own_output.h"
#include "backend/inotify/attribution.h"
#include "backend/inotify/inotify_monitor.h"

namespace {

std::string_view name_of(const inotify_event *ie) {
    return ie->len == 0 ? std::string_view{} : std::string_view(ie->name, strnlen(ie->name, ie->len));
}

}  // namespace

void InotifyMonitor::queue_overflow() {
    char cmd[512];
    snprintf(cmd, sizeof cmd, "sysctl -w fs.inotify.max_queued_events=%d", max_queued_events_);
    max_queued_events_ += 32768;
    fputs("Warning: inotify event queue is full.\n", stderr);
    fprintf(stderr, "Running: %s\n", cmd);
    // What the command prints goes to standard error: standard output holds
    // the report.
    fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    if (saved >= 0) dup2(STDERR_FILENO, STDOUT_FILENO);
    if (system(cmd) == -1) {
        // Nothing to do: the queue keeps its size.
    }
    if (saved >= 0) {
        dup2(saved, STDOUT_FILENO);
        close(saved);
    }
    // Notifications were lost: what the monitor expected of its own listings
    // may never come.
    marks_.clear();
}

void InotifyMonitor::attribute(const std::string &path, int dir_node, FileMonitorEvent *ev) {
    int uid, gid;
    if (dir_node != WatchRegistry::none && reg_.owner(dir_node, uid, gid)) {
        ev->uid = uid;
        ev->gid = gid;
    } else {
        if (!uidofpath(path.c_str(), ev)) return;
        if (dir_node != WatchRegistry::none) reg_.set_owner(dir_node, ev->uid, ev->gid);
    }
    pidofuid(ev->uid, ev);
}

bool InotifyMonitor::parseEvent(const FileMonitor *fm, const inotify_event *ie, FileMonitorEvent *ev) {
    return translate(fm, ie, reg_.node_of(ie->wd), ev);
}

bool InotifyMonitor::translate(const FileMonitor *fm, const inotify_event *ie, int node,
                               FileMonitorEvent *ev) {
    ev->type = -1;
    const uint32_t m = ie->mask;
    if (m & IN_ACCESS) {
        if (m & IN_ISDIR) return false;
        ev->type = FSE_STAT_CHANGED;
    } else if (m & IN_MODIFY) {
        ev->type = FSE_CONTENT_MODIFIED;
    } else if (m & IN_ATTRIB) {
        ev->type = FSE_STAT_CHANGED;
    } else if (m & IN_OPEN) {
        if (m & IN_ISDIR) return false;
        ev->type = FSE_OPEN;
    } else if (m & IN_CREATE) {
        ev->type = (m & IN_ISDIR) ? FSE_CREATE_DIR : FSE_CREATE_FILE;
    } else if (m & (IN_DELETE | IN_DELETE_SELF)) {
        ev->type = FSE_DELETE;
    } else if (m & (IN_MOVE_SELF | IN_MOVED_FROM | IN_MOVED_TO)) {
        ev->type = FSE_RENAME;
    } else if (m & IN_CLOSE_NOWRITE) {
        ev->type = FSE_CLOSE;
    } else if (m & IN_CLOSE_WRITE) {
        ev->type = FSE_CLOSE_WRITABLE;
    } else if (m & IN_IGNORED) {
        ev->type = FSE_UNKNOWN;
        fputs("Warning: ignored event\n", stderr);
    } else if (m & IN_UNMOUNT) {
        ev->type = FSE_CLOSE_WRITABLE;
        fputs("Warning: filesystem was unmounted\n", stderr);
    } else if (m == IN_Q_OVERFLOW) {
        queue_overflow();
    } else {
        fprintf(stderr, "Unknown event 0x%04x\n", m);
    }

    if (ie->len == 0) {
        file_ = "fd(" + std::to_string(ie->wd) + ")";
        ev->file = file_.c_str();
        full_.clear();
        return true;
    }
    const std::string_view name = name_of(ie);
    full_.clear();
    if (node != WatchRegistry::none) reg_.append_path(node, full_);
    if (full_ != "/") full_ += '/';
    full_ += name;
    if (name.empty())
        file_.clear();
    else if (fm->root != nullptr && fm->root[0] != '\0')
        file_ = full_;
    else
        file_.assign(name);
    ev->file = file_.c_str();
    attribute(full_, node, ev);
    return true;
}

void InotifyMonitor::flush_pending(FileMonitor *fm, FileMonitorCallback cb) {
    if (!pending_) return;
    PendingMove p = std::move(*pending_);
    pending_.reset();
    p.ev.file = p.file.c_str();
    p.ev.newfile = nullptr;
    if (p.ev.proc != nullptr) p.ev.proc = p.proc.c_str();
    cb(fm, &p.ev);
    if (p.node != WatchRegistry::none) unwatch_subtree(p.node, -1);
}

void InotifyMonitor::report_created(FileMonitor *fm, FileMonitorCallback cb,
                                    const std::vector<Found> &found) {
    const bool rooted = fm->root != nullptr && fm->root[0] != '\0';
    for (const Found &f : found) {
        FileMonitorEvent ev{};
        ev.type = f.is_dir ? FSE_CREATE_DIR : FSE_CREATE_FILE;
        file_ = rooted ? f.path : f.path.substr(f.name_at);
        ev.file = file_.c_str();
        attribute(f.path, WatchRegistry::none, &ev);
        cb(fm, &ev);
    }
}

void InotifyMonitor::handle(FileMonitor *fm, const inotify_event *ie, FileMonitorCallback cb,
                            uint64_t position) {
    const uint32_t m = ie->mask;
    // Watches the monitor removed itself: nothing more of them is reported.
    if (!removed_.empty() && removed_.count(ie->wd) != 0) {
        if (m & IN_IGNORED) removed_.erase(ie->wd);
        return;
    }
    const std::string_view name = name_of(ie);
    const int dir_node = reg_.node_of(ie->wd);  // the watched directory
    if (!marks_.empty() && (m & IN_CLOSE_NOWRITE) && (m & IN_ISDIR) && take_listing_close(ie->wd, name))
        return;

    // A directory's owner may have changed: ask again next time.
    if (m & IN_ATTRIB) {
        if (const int node = reg_.node_of(ie->wd); node != WatchRegistry::none) {
            const int changed = name.empty()     ? node
                                : (m & IN_ISDIR) ? reg_.child(node, name)
                                                 : WatchRegistry::none;
            if (changed != WatchRegistry::none) reg_.forget_owner(changed);
        }
    }

    FileMonitorEvent ev{};
    if (!translate(fm, ie, dir_node, &ev)) return;
    // The monitor's own report, written into the tree it watches.
    if ((m & IN_MODIFY) && own_output_is(full_.c_str(), name)) return;

    // The backup step's own reads of a file.
    if (!(m & IN_ISDIR) && !name.empty() && (m & (IN_OPEN | IN_ACCESS | IN_CLOSE_NOWRITE)) &&
        own_access_take(ev.file, position))
        return;

    const bool moved_from = (m & IN_MOVED_FROM) && ev.type == FSE_RENAME;
    const bool moved_to = (m & IN_MOVED_TO) && ev.type == FSE_RENAME;

    if (pending_) {
        if (moved_to && ie->cookie == pending_->cookie) {
            PendingMove p = std::move(*pending_);
            pending_.reset();
            if (m & IN_ISDIR) {
                if (p.node != WatchRegistry::none && dir_node != WatchRegistry::none) {
                    // A directory replaced by the move is gone with its watches.
                    const int victim = reg_.child(dir_node, name);
                    if (victim != WatchRegistry::none && victim != p.node) unwatch_subtree(victim, -1);
                    reg_.move(p.node, dir_node, name);
                } else if (dir_node != WatchRegistry::none) {
                    walk_quiet(dir_node, name);
                    expect_close(dir_node, name);
                }
            }
            ev.newfile = ev.file;
            ev.file = p.file.c_str();
            cb(fm, &ev);
            return;
        }
        // Whatever the moved-from was waiting for did not come: it left the
        // tree. This notification is reported on its own, after it, unless
        // it came from the directory that left.
        flush_pending(fm, cb);
        if (removed_.count(ie->wd) != 0) return;
    }

    if (moved_from) {
        PendingMove p{ie->cookie, {}, WatchRegistry::none, ev, ev.proc != nullptr ? ev.proc : ""};
        // The old path as registered, whether or not a root was given.
        p.file = full_;
        if ((m & IN_ISDIR) && dir_node != WatchRegistry::none) p.node = reg_.child(dir_node, name);
        pending_ = std::move(p);
        return;
    }
    if (moved_to) {
        cb(fm, &ev);
        if ((m & IN_ISDIR) && dir_node != WatchRegistry::none &&
            reg_.child(dir_node, name) == WatchRegistry::none) {
            walk_quiet(dir_node, name);
            expect_close(dir_node, name);
        }
        return;
    }
    if ((m & IN_CREATE) && (m & IN_ISDIR) && dir_node != WatchRegistry::none) {
        if (reg_.child(dir_node, name) == WatchRegistry::none) {
            std::vector<Found> found;
            walk_created(dir_node, name, found);
            cb(fm, &ev);
            report_created(fm, cb, found);
            return;
        }
    }
    if ((m & IN_DELETE) && (m & IN_ISDIR) && dir_node != WatchRegistry::none) {
        // A directory that never got a watch leaves no notification of its
        // own: forget it now.
        const int gone = reg_.child(dir_node, name);
        if (gone != WatchRegistry::none && reg_.wd(gone) < 0) unwatch_subtree(gone, -1);
    }
    cb(fm, &ev);
    if ((m & IN_IGNORED) && dir_node != WatchRegistry::none) unwatch_subtree(dir_node, ie->wd);
}

void InotifyMonitor::reset() {
    reg_.clear();
    marks_.clear();
    backlog_.clear();
    stream_end_ = 0;
    removed_.clear();
    pending_.reset();
}

uint64_t InotifyMonitor::horizon() const {
    int queued = 0;
    if (fd_ < 0 || ioctl(fd_, FIONREAD, &queued) != 0) queued = 0;
    return stream_end_ + static_cast<uint64_t>(queued);
}

ssize_t InotifyMonitor::read_batch(FileMonitor *fm, FileMonitorCallback cb) {
    // Room for many notifications per read: each costs 16 bytes and its name.
    alignas(inotify_event) static char buf[64 * 1024];
    std::vector<char> held;
    const char *records;
    ssize_t n;
    uint64_t base;
    if (!backlog_.empty()) {
        // Walks started while handling these add to a new backlog, handled
        // after this one.
        held.swap(backlog_);
        records = held.data();
        n = static_cast<ssize_t>(held.size());
        base = backlog_pos_;
    } else {
        n = read(fd_, buf, sizeof buf);
        if (n <= 0) return n;
        records = buf;
        base = stream_end_;
        stream_end_ += static_cast<uint64_t>(n);
    }
    for (ssize_t off = 0; off < n;) {
        inotify_event header;
        memcpy(&header, records + off, sizeof header);
        const auto *ie = reinterpret_cast<const inotify_event *>(records + off);
        handle(fm, ie, cb, base + static_cast<uint64_t>(off));
        off += static_cast<ssize_t>(sizeof(inotify_event) + header.len);
    }
    return n;
}
