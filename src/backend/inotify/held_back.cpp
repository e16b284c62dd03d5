/*
 * Copies notifications into buffers of its own and counts their bytes against the bound.
 */
#include "backend/inotify/held_back.h"

#include <cstring>
#include <utility>

bool HeldBack::keep(const inotify_event *ie, uint64_t position) {
    const size_t size = sizeof(inotify_event) + ie->len;
    if (bytes_ + size > max_bytes && !(ie->mask & IN_IGNORED)) return false;
    Record r{std::vector<char>(size), position};
    std::memcpy(r.bytes.data(), ie, size);
    records_.push_back(std::move(r));
    bytes_ += size;
    return true;
}

std::vector<HeldBack::Record> HeldBack::take() {
    std::vector<Record> all;
    // The swap empties records_, so bytes_ must return to zero too; dropped_ stays until
    // take_dropped or clear.
    all.swap(records_);
    bytes_ = 0;
    return all;
}

size_t HeldBack::take_dropped() { return std::exchange(dropped_, 0); }

void HeldBack::clear() {
    records_.clear();
    bytes_ = 0;
    dropped_ = 0;
}
