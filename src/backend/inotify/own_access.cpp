/*
 * Keeps the declared spans of the monitor's own accesses by path and matches notifications against
 * them; positions must come in stream order, because a span once passed is dropped for good.
 */
#include "backend/inotify/own_access.h"

void OwnAccessLedger::declare(std::string_view path, uint64_t from, uint64_t until, bool reads_only) {
    if (until <= from) return;  // nothing was queued: nothing to recognise
    auto it = spans_.find(path);
    if (it == spans_.end()) it = spans_.emplace(std::string(path), std::vector<Span>{}).first;
    // Reads only: its open and close are as good as taken.
    it->second.push_back(Span{from, until, reads_only, reads_only});
    by_end_.emplace_back(until, std::string(path));
}

bool OwnAccessLedger::take(std::string_view path, uint64_t position, uint32_t mask) {
    if (spans_.empty()) return false;
    forget_passed(position);
    const auto it = spans_.find(path);
    if (it == spans_.end()) return false;
    for (Span &s : it->second) {
        // Half-open: a span from 100 until 148 covers position 100 but not 148.
        if (position < s.from || position >= s.until) continue;
        bool &once = (mask & IN_OPEN) ? s.opened : s.closed;
        if (!(mask & (IN_OPEN | IN_CLOSE_NOWRITE))) return true;  // a read
        // A second open or close tries the path's later spans, and with none left to take it the
        // answer is false.
        if (once) continue;
        once = true;
        return true;
    }
    return false;
}

void OwnAccessLedger::clear() {
    spans_.clear();
    by_end_.clear();
}

void OwnAccessLedger::forget_passed(uint64_t position) {
    while (!by_end_.empty() && by_end_.front().first <= position) {
        // An earlier entry for the same path may have erased this span already, and the path with
        // it.
        if (auto it = spans_.find(by_end_.front().second); it != spans_.end()) {
            std::erase_if(it->second, [&](const Span &s) { return s.until <= position; });
            if (it->second.empty()) spans_.erase(it);
        }
        by_end_.pop_front();
    }
}
