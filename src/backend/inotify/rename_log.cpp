/*
 * Keeps directory renames in the order they were added and takes a present path back through them,
 * newest first.
 */
#include "backend/inotify/rename_log.h"

#include <algorithm>
#include <utility>

#include "backend/inotify/history_full.h"
#include "common/path.h"

void RenameLog::add(uint64_t position, std::string from, std::string to) {
    if (from == to) return;
    // The oldest matter least: they are older than most of what is held.
    if (renames_.size() >= max_renames) {
        tell_history_full(full_, "directory renames while events are held back");
        forgotten_ = std::max(forgotten_, renames_.front().position);
        renames_.erase(renames_.begin());
    }
    renames_.push_back(Rename{position, std::move(from), std::move(to)});
}

bool RenameLog::date(uint64_t position, std::string &path) const {
    for (auto it = renames_.rbegin(); it != renames_.rend(); ++it) {
        if (it->position <= position) continue;
        // With a to b at 5 and b to c at 9, c/x dated 7 becomes b/x, and dated 3 goes on to a/x.
        if (path::is_within(path, it->to)) path.replace(0, it->to.size(), it->from);
    }
    return position >= forgotten_;
}
