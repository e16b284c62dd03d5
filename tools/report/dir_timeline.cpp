/*
 * Counts events per directory and time bucket, with index_ giving each directory its row in rows_,
 * one bucket width for all rows, and cells_ the sum of their sizes.
 */
#include "dir_timeline.h"

#include "timeline.h"

namespace report {

void DirTimelines::add(std::string_view dir, int64_t s) {
    auto it = index_.find(dir);
    if (it == index_.end()) {
        if (rows_.size() >= most_dirs_) {
            ++not_followed_;
            return;
        }
        // The size before emplace_back() is the new row's index, so the order matters.
        it = index_.emplace(std::string(dir), rows_.size()).first;
        rows_.emplace_back();
    }
    uint64_t &n = rows_[it->second][bucket_of(s, granularity_)];
    if (n++ == 0) ++cells_;
    // Each followed directory keeps at least one bucket: past that, wider
    // buckets can hold no fewer.
    while (cells_ > most_cells_ && cells_ > rows_.size()) coarsen();
}

// Adds up buckets that fall together: at a minute's width, starts 60, 61 and 125 become 60 and
// 120, three cells to two.
void DirTimelines::coarsen() {
    granularity_ = wider_granularity(granularity_);
    cells_ = 0;
    for (std::map<int64_t, uint64_t> &row : rows_) {
        std::map<int64_t, uint64_t> wider;
        for (const auto &[start, n] : row) wider[bucket_of(start, granularity_)] += n;
        cells_ += wider.size();
        row = std::move(wider);
    }
}

// The pointer is good only until the next add(), which may move the rows.
const std::map<int64_t, uint64_t> *DirTimelines::of(std::string_view dir) const {
    const auto it = index_.find(dir);
    return it == index_.end() ? nullptr : &rows_[it->second];
}

}  // namespace report
