// The stream of notifications of one inotify instance. It owns the
// instance's descriptor, and it alone reads from it.
//
// Every notification has a position: the offset of its first byte in
// everything read from the instance since it was opened. The horizon is the
// position the stream will reach once everything queued now has been read;
// the monitor brackets its own accesses to a file with two horizons, so that
// their notifications can be told apart from anyone else's.
//
// While a directory is walked, what the kernel queues is moved into a
// backlog ("spilled"), so that a walk of thousands of directories cannot
// fill the kernel's queue. The backlog is handed out before anything read
// later, so the order of the stream is kept.
//
// A stream is moved, not copied: assigning a new one replaces the instance,
// closing the old one with its watches, and frees the storage of every batch
// the old one handed out.
//
// It asks the kernel that was in use when it was made (inotify_kernel.h),
// and keeps asking that one: the system's, unless a test installed another.
#pragma once

#include <sys/inotify.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "backend/inotify/inotify_kernel.h"
#include "common/fd.h"

class NotificationStream {
public:
    // Notifications handed out together, and the position of the first.
    struct Batch {
        const char *data = nullptr;
        size_t size = 0;
        uint64_t base = 0;
    };

    // Opens a new instance (closing any open one). False with errno set when
    // the kernel refuses.
    bool open();
    void close();
    bool is_open() const { return static_cast<bool>(fd_); }
    // The descriptor, to wait on it. Reading is the stream's alone.
    int poll_fd() const { return fd_.get(); }

    // inotify_add_watch for a path of any length; -1 while no instance is
    // open.
    int add_watch(const std::string &path, uint32_t mask) const;
    // The same with no link followed in any component of the path.
    int add_watch_no_links(const std::string &path, uint32_t mask) const;
    bool remove_watch(int wd) const;

    // Bytes the kernel has queued and not yet handed over.
    size_t queued() const;
    uint64_t horizon() const { return stream_end_ + queued(); }

    // The backlog when there is one, taken whole; otherwise one read of what
    // the kernel has queued, blocking while nothing is. Returns the bytes
    // handed out, or what a failed read returned (0 or -1 with errno).
    ssize_t next_batch(Batch &out);
    bool has_backlog() const { return !backlog_.empty(); }
    // Moves what the kernel has queued into the backlog: all of it, or only
    // once it is more than a little.
    void spill(bool all);
    // Keeps only the backlog's notifications for which keep(header, name)
    // is true. A dropped one is overwritten in place by a filler of the same
    // size (is_filler), so that no position moves: positions are compared
    // by the rename histories, the listing closes and the own accesses.
    template <typename Keep>
    void filter_backlog(Keep &&keep);

    // Calls f(record, position) for each whole notification of a batch, until
    // f returns false.
    template <typename F>
    static void for_each(const Batch &batch, F &&f);
    // Calls f(record, position) for each notification read already from
    // position from on: what of the batch handed out last lies there, then
    // the backlog.
    template <typename F>
    void for_each_read(uint64_t from, F &&f) const;

    // Forgets the backlog and the positions (the descriptor stays).
    void reset();

private:
    InotifyKernel *kernel_ = &inotify_kernel();
    UniqueFd fd_;
    std::vector<char> read_buf_;  // one read's worth of notifications
    std::vector<char> handed_;    // the backlog being handed out
    std::vector<char> backlog_;
    Batch last_;                // the batch handed out last
    uint64_t backlog_pos_ = 0;  // position of the backlog's first byte
    uint64_t stream_end_ = 0;   // bytes read from the instance so far
};

// A record filter_backlog dropped: no wd and no event, its size kept. The
// kernel never queues a record with an empty mask.
inline bool is_filler(const inotify_event *ie) { return ie->mask == 0 && ie->wd == -1; }

// The entry name a notification carries, without its padding.
inline std::string_view notification_name(const inotify_event *ie) {
    return ie->len == 0 ? std::string_view{} : std::string_view(ie->name, strnlen(ie->name, ie->len));
}

template <typename F>
void NotificationStream::for_each(const Batch &batch, F &&f) {
    for (size_t off = 0; batch.size - off >= sizeof(inotify_event);) {
        inotify_event header;
        memcpy(&header, batch.data + off, sizeof header);
        const size_t size = sizeof header + header.len;
        if (size > batch.size - off) break;  // the kernel hands out whole records only
        // Once f says stop, the batch's storage may be gone: it is not read
        // again.
        if (!f(reinterpret_cast<const inotify_event *>(batch.data + off), batch.base + off)) return;
        off += size;
    }
}

template <typename F>
void NotificationStream::for_each_read(uint64_t from, F &&f) const {
    bool go_on = true;
    for_each(last_, [&](const inotify_event *ie, uint64_t position) {
        go_on = position < from || f(ie, position);
        return go_on;
    });
    if (go_on) for_each(Batch{backlog_.data(), backlog_.size(), backlog_pos_}, f);
}

template <typename Keep>
void NotificationStream::filter_backlog(Keep &&keep) {
    for_each(Batch{backlog_.data(), backlog_.size(), 0}, [&](const inotify_event *ie, uint64_t off) {
        if (is_filler(ie) || keep(*ie, notification_name(ie))) return true;
        inotify_event filler{};
        filler.wd = -1;
        filler.len = ie->len;
        char *at = backlog_.data() + off;
        std::memset(at, 0, sizeof filler + filler.len);
        std::memcpy(at, &filler, sizeof filler);
        return true;
    });
}
