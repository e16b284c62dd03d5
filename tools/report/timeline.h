// Events per second, by type, in bounded memory: once more seconds hold
// events than the bound, the buckets grow to a minute, then an hour, then a
// day, then twice as many days each time (the times of a log may lie
// anywhere, a day apart each), so that never more buckets hold events than
// the bound and every event stays counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

#include "stats.h"

namespace report {

class Timeline {
public:
    explicit Timeline(size_t max_buckets) : max_buckets_(max_buckets) {}

    // One event of column at the time us (microseconds since the epoch).
    void add(int64_t us, size_t column);
    // Seconds a bucket spans: 1, 60, 3600, 86400, or 86400 times a power of 2.
    int64_t granularity() const { return granularity_; }
    // The buckets that hold events, by their first second.
    const std::map<int64_t, stats::Counts> &buckets() const { return buckets_; }

private:
    void coarsen();

    size_t max_buckets_;
    int64_t granularity_ = 1;
    std::map<int64_t, stats::Counts> buckets_;
};

// The next width of buckets after width: 1, 60, 3600, 86400, then doubled.
inline int64_t wider_granularity(int64_t width) {
    if (width >= 86400) return width * 2;
    return width == 1 ? 60 : width == 60 ? 3600 : 86400;
}

// The first second of the bucket of width seconds that holds second s.
inline int64_t bucket_of(int64_t s, int64_t width) {
    const int64_t q = s / width;
    return (s % width != 0 && s < 0 ? q - 1 : q) * width;
}

}  // namespace report
