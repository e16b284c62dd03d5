// Events over time for each directory, in bounded memory: the first
// most_dirs directories a log names are followed (which ones end up the
// busiest is known only at its end), each with its events per bucket of
// time. Once more buckets hold events than most_cells, all of them widen
// together as the timeline's do (a second, a minute, an hour, a day, then
// twice as many days), so that every event of a followed directory stays
// counted; the events of directories past the bound are counted apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/string_hash.h"

namespace report {

class DirTimelines {
public:
    DirTimelines(size_t most_dirs, size_t most_cells) : most_dirs_(most_dirs), most_cells_(most_cells) {}

    // One event in dir at second s.
    void add(std::string_view dir, int64_t s);
    // Seconds a bucket spans (as Timeline::granularity).
    int64_t granularity() const { return granularity_; }
    // The buckets of dir that hold events, by their first second; empty
    // when dir is not followed.
    const std::map<int64_t, uint64_t> *of(std::string_view dir) const;
    size_t followed() const { return rows_.size(); }
    size_t cells() const { return cells_; }
    // Events of directories past the bound of those followed.
    uint64_t not_followed() const { return not_followed_; }

private:
    void coarsen();

    size_t most_dirs_;
    size_t most_cells_;
    int64_t granularity_ = 1;
    size_t cells_ = 0;
    uint64_t not_followed_ = 0;
    std::unordered_map<std::string, size_t, StringHash, std::equal_to<>> index_;
    std::vector<std::map<int64_t, uint64_t>> rows_;
};

}  // namespace report
