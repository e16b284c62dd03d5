// Notifications from directories that seem to have left the tree, kept until
// it is known where those directories went. A directory whose moved-from
// came alone, while a walk of a new directory was still owed, may yet be
// found inside that new directory: then what happened in it meanwhile is the
// tree's, and is handled after all. Bounded: what does not fit is not kept,
// and the caller tells it at once, marked (history_full.h), or counts it as
// lost (lost), and that is told. The end of a watch (IN_IGNORED) is kept past
// the bound: there is one a watch, and without it a directory found again
// would keep a watch the kernel removed.
#pragma once

#include <sys/inotify.h>

#include <cstddef>
#include <cstdint>
#include <vector>

class HeldBack {
public:
    struct Record {
        std::vector<char> bytes;  // the notification, header and name
        uint64_t position;        // where it stood in the stream
        const inotify_event *event() const { return reinterpret_cast<const inotify_event *>(bytes.data()); }
    };

    // Keeps a copy of ie; false when the store is full and it was not kept.
    bool keep(const inotify_event *ie, uint64_t position);
    // A record not kept, and not told either: counted, for a warning.
    void lost() { ++dropped_; }
    bool empty() const { return records_.empty(); }
    // Everything kept, in stream order; the store is left empty.
    std::vector<Record> take();
    // Calls f(record) for everything kept, in stream order, until f returns
    // false.
    template <typename F>
    void for_each(F &&f) const {
        for (const Record &r : records_)
            if (!f(r)) return;
    }
    // Records lost since the last call, for a warning.
    size_t take_dropped();
    void clear();

    static constexpr size_t max_bytes = 4 * 1024 * 1024;

private:
    std::vector<Record> records_;
    size_t bytes_ = 0;
    size_t dropped_ = 0;
};
