/*
 * Walks a batch's records from last to first, fixing each name's fate by the latest record that
 * decides it, and notes per record whether its name is gone at the end.
 */
#include "backend/fanotify/batch_names.h"

#include <sys/fanotify.h>

#include <functional>

#include "backend/fanotify/fanotify_split.h"

size_t BatchNames::EntryHash::operator()(const Entry &e) const noexcept {
    const std::hash<std::string_view> h;
    return h(e.dir) * 31 + h(e.name);
}

void BatchNames::clear() {
    fates_.clear();
    old_gone_.clear();
    new_gone_.clear();
}

bool BatchNames::settle(const Entry &e, Fate f) {
    // try_emplace leaves a fate already set alone, so the later record, seen first, wins.
    return fates_.try_emplace(e, f).first->second == Fate::removed;
}

bool BatchNames::removed(const Entry &e) const {
    const auto it = fates_.find(e);
    return it != fates_.end() && it->second == Fate::removed;
}

void BatchNames::build(const std::vector<FanRecord> &records) {
    clear();
    old_gone_.assign(records.size(), false);
    new_gone_.assign(records.size(), false);
    for (size_t t = records.size(); t-- > 0;) {
        const FanRecord &r = records[t];
        // A directory's own record names no entry of it.
        if (r.dir.empty() || r.name.empty() || r.name == ".") continue;
        const Entry e{r.dir, r.name};
        if (r.mask & FAN_RENAME) {
            // Create a, rename a to b, delete b: going back, b is already removed here, so the new
            // end is gone, and a then counts as removed for its creation too.
            if (!r.new_dir.empty() && !r.new_name.empty())
                new_gone_[t] = settle(Entry{r.new_dir, r.new_name}, Fate::present);
            old_gone_[t] = settle(e, Fate::removed);
        } else if (creates_and_deletes(r.mask)) {
            // Which of the two came last is not known.
            old_gone_[t] = settle(e, Fate::unsure);
        } else if (r.mask & FAN_DELETE) {
            old_gone_[t] = settle(e, Fate::removed);
        } else if (r.mask & FAN_CREATE) {
            old_gone_[t] = settle(e, Fate::present);
        } else {
            // Looks without settling: such a record does not decide the name's fate.
            old_gone_[t] = removed(e);
        }
    }
}
