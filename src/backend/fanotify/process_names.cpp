#include "backend/fanotify/process_names.h"

const ProcStat *ProcessNames::lookup(int32_t pid, uint64_t batch) {
    if (pid <= 0) return nullptr;
    const auto it = known_.find(pid);
    if (it != known_.end() && it->second.batch == batch) return &it->second.stat;
    ProcStat now;
    if (!read_(pid, now)) {
        // Ended since: the records of this pid were queued while it lived.
        return it != known_.end() ? &it->second.stat : nullptr;
    }
    if (it != known_.end()) {
        // The same process (its parent may have changed), or a new one under
        // the old pid: either way what /proc says now holds.
        it->second = Known{std::move(now), batch};
        return &it->second.stat;
    }
    if (known_.size() >= max_entries) forget_ended();
    if (known_.size() >= max_entries) known_.clear();
    return &known_.emplace(pid, Known{std::move(now), batch}).first->second.stat;
}

void ProcessNames::forget_ended() {
    for (auto it = known_.begin(); it != known_.end();) {
        ProcStat now;
        if (!read_(it->first, now) || now.start_time != it->second.stat.start_time)
            it = known_.erase(it);
        else
            ++it;
    }
}
