/*
 * Narrows a full event mask through a table pairing event types with mask bits; bits in no row
 * pass through unchanged.
 */
#include "backend/fanotify/fanotify_mask.h"

#include <sys/fanotify.h>

#include "frontend.h"
#include "trawlet.h"

namespace {

struct TypeBits {
    int type;
    uint64_t mask;
};

// The kinds of access each type comes from (fanotify_split.cpp).
constexpr TypeBits type_bits[] = {
    {FSE_CONTENT_MODIFIED, FAN_MODIFY},
    {FSE_STAT_CHANGED, FAN_ATTRIB | FAN_ACCESS},
    {FSE_OPEN, FAN_OPEN},
    {FSE_CLOSE_WRITABLE, FAN_CLOSE_WRITE},
    {FSE_CLOSE, FAN_CLOSE_NOWRITE},
};

}  // namespace

uint64_t fan_wanted_mask(uint64_t full) {
    uint64_t optional = 0;
    uint64_t wanted = 0;
    for (const TypeBits &t : type_bits) {
        optional |= t.mask;
        if (event_type_wanted(t.type)) wanted |= t.mask;
    }
    // With only FSE_OPEN wanted, FAN_OPEN stays and FAN_MODIFY goes, while FAN_CREATE, in no row,
    // stays; a bit absent from full is never added.
    return (full & ~optional) | (full & wanted);
}
