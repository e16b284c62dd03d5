#include "backend/fanotify/fanotify_split.h"

#include <sys/fanotify.h>

#include <optional>

#include "trawlet.h"

namespace {

constexpr uint64_t life_order[] = {
    FAN_CREATE, FAN_OPEN, FAN_ACCESS, FAN_MODIFY, FAN_ATTRIB, FAN_CLOSE_WRITE, FAN_CLOSE_NOWRITE, FAN_DELETE,
};

// The event type of one kind of access, or nothing for what is not reported
// (a directory's opening and listing).
std::optional<int> type_of(uint64_t bit, bool ondir) {
    switch (bit) {
        case FAN_CREATE: return ondir ? FSE_CREATE_DIR : FSE_CREATE_FILE;
        case FAN_DELETE: return FSE_DELETE;
        case FAN_MODIFY: return FSE_CONTENT_MODIFIED;
        case FAN_ATTRIB: return FSE_STAT_CHANGED;
        case FAN_OPEN:
            if (ondir) return std::nullopt;
            return FSE_OPEN;
        case FAN_ACCESS:
            if (ondir) return std::nullopt;
            return FSE_STAT_CHANGED;
        case FAN_CLOSE_WRITE: return FSE_CLOSE_WRITABLE;
        case FAN_CLOSE_NOWRITE: return FSE_CLOSE;
        default: return std::nullopt;
    }
}

}  // namespace

bool creates_and_deletes(uint64_t mask) { return (mask & FAN_CREATE) != 0 && (mask & FAN_DELETE) != 0; }

std::vector<int> split_record(uint64_t mask, bool relinked) {
    const bool ondir = (mask & FAN_ONDIR) != 0;
    const bool delete_first = relinked && creates_and_deletes(mask);
    std::vector<int> types;
    if (delete_first) types.push_back(FSE_DELETE);
    for (const uint64_t bit : life_order) {
        if ((mask & bit) == 0 || (delete_first && bit == FAN_DELETE)) continue;
        if (const std::optional<int> type = type_of(bit, ondir)) types.push_back(*type);
    }
    return types;
}
