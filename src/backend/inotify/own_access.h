// The monitor's own reads of watched files. inotify cannot tell who touched
// a file, so the backup step's copies would be reported as opens, reads and
// closes like anyone else's. The monitor declares each copy it makes, and the
// notifications of that file that the copy caused are then dropped.
//
// They are told by their place in the stream (see NotificationStream): a
// copy's notifications are those of its file queued between the horizon
// taken just before the copy and the one taken just after it. Counting them
// instead would not do: the kernel merges a notification into an identical
// one queued just before it, such as the copy's open into the writer's. But a
// copy opens and closes its file once: within its span, only the first open
// and the first close are its own, so that another process's open queued
// meanwhile is still reported (unless the kernel merged the two). Its reads
// may be any number. A copy made in slices declares each slice: those that
// only read the file it holds open declare no open and no close.
#pragma once

#include <sys/inotify.h>

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/string_hash.h"

class OwnAccessLedger {
public:
    // The monitor accessed path while the stream went from position from to
    // until. reads_only: it only read the file, holding it open.
    void declare(std::string_view path, uint64_t from, uint64_t until, bool reads_only = false);
    // True when a notification of path (an open, read or close: its mask)
    // at stream position position is one the monitor caused.
    bool take(std::string_view path, uint64_t position, uint32_t mask);
    void clear();

private:
    // Forgets the spans the stream has passed.
    void forget_passed(uint64_t position);

    struct Span {
        uint64_t from;
        uint64_t until;
        bool opened = false;  // its open was taken
        bool closed = false;  // its close was taken
    };
    std::unordered_map<std::string, std::vector<Span>, StringHash, std::equal_to<>> spans_;
    // Declared spans by their end, so that spans the stream has passed are
    // forgotten even for files that show nothing more.
    std::deque<std::pair<uint64_t, std::string>> by_end_;
};
