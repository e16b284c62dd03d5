#include "timeline.h"

#include "time_text.h"

namespace report {

void Timeline::add(int64_t us, size_t column) {
    buckets_[bucket_of(seconds_of(us), granularity_)].add(column);
    // One bucket always fits: the times of a log span less than 2^29 days.
    while (buckets_.size() > max_buckets_ && buckets_.size() > 1) coarsen();
}

void Timeline::coarsen() {
    granularity_ = wider_granularity(granularity_);
    std::map<int64_t, stats::Counts> wider;
    for (const auto &[start, counts] : buckets_) {
        stats::Counts &into = wider[bucket_of(start, granularity_)];
        for (size_t c = 0; c < stats::column_count; ++c) into.add(c, counts.by_type[c]);
    }
    buckets_ = std::move(wider);
}

}  // namespace report
