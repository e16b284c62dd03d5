/*
 * Turns the event mask of one fanotify record into an ordered list of event types, each paired
 * with the kind bits it came from. The order comes from a fixed table walked bit by bit, with a
 * deletion moved to the front when the caller says the name was linked again. The work is done in
 * fixed arrays, and the vector form copies out of them.
 */
#include "backend/fanotify/fanotify_split.h"

#include <sys/fanotify.h>

#include <iterator>
#include <optional>

#include "trawlet.h"

namespace {

// The position here is the order of the report. A bit missing from this table yields no event,
// even if type_of() knows it.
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
        // Shares its type with FAN_ATTRIB, so a file's record with both bits gives
        // FSE_STAT_CHANGED twice; only the kinds tell them apart.
        case FAN_ACCESS:
            if (ondir) return std::nullopt;
            return FSE_STAT_CHANGED;
        case FAN_CLOSE_WRITE: return FSE_CLOSE_WRITABLE;
        case FAN_CLOSE_NOWRITE: return FSE_CLOSE;
        default: return std::nullopt;
    }
}

// The kind's bits are the kernel's own, FAN_ONDIR's place aside.
static_assert(FSK_ACCESS == FAN_ACCESS && FSK_MODIFY == FAN_MODIFY && FSK_ATTRIB == FAN_ATTRIB &&
              FSK_CLOSE_WRITE == FAN_CLOSE_WRITE && FSK_CLOSE_NOWRITE == FAN_CLOSE_NOWRITE &&
              FSK_OPEN == FAN_OPEN && FSK_CREATE == FAN_CREATE && FSK_DELETE == FAN_DELETE);

uint32_t dir_bit(uint64_t mask) { return (mask & FAN_ONDIR) != 0 ? static_cast<uint32_t>(FSK_ISDIR) : 0U; }

}  // namespace

uint32_t rename_kind(uint64_t mask) { return FSK_MOVED_FROM | FSK_MOVED_TO | dir_bit(mask); }

bool creates_and_deletes(uint64_t mask) { return (mask & FAN_CREATE) != 0 && (mask & FAN_DELETE) != 0; }

RecordSplit split_record_into(uint64_t mask, bool relinked) {
    // add() checks no bound. Each bit is added at most once, so a table no longer than the arrays
    // is what keeps the writes inside them.
    static_assert(std::size(life_order) <= RecordSplit::most);
    const bool ondir = (mask & FAN_ONDIR) != 0;
    const bool delete_first = relinked && creates_and_deletes(mask);
    RecordSplit out;
    const auto add = [&](int type, uint64_t bit) {
        out.types[out.size] = type;
        out.kinds[out.size] = static_cast<uint32_t>(bit) | dir_bit(mask);
        ++out.size;
    };
    // With relinked, create|modify|delete comes out as delete, create, modify; the loop then skips
    // the deletion so that it isn't reported twice.
    if (delete_first) add(FSE_DELETE, FAN_DELETE);
    for (const uint64_t bit : life_order) {
        if ((mask & bit) == 0 || (delete_first && bit == FAN_DELETE)) continue;
        if (const std::optional<int> type = type_of(bit, ondir)) add(*type, bit);
    }
    return out;
}

std::vector<int> split_record(uint64_t mask, bool relinked, std::vector<uint32_t> *kinds) {
    const RecordSplit s = split_record_into(mask, relinked);
    if (kinds != nullptr) kinds->assign(s.kinds, s.kinds + s.size);
    return {s.types, s.types + s.size};
}
