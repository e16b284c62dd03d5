#include "backend/inotify/watch_mask.h"

#include <sys/inotify.h>

#include "frontend.h"
#include "trawlet.h"

namespace {

// The tree watcher's own needs: creations and moves of directories (a
// creation or arrival is walked, a move followed), deletions (a directory
// that never got a watch is forgotten), the root's deletion or move (the
// run ends), attribute changes (a directory's owner is asked again), and
// the closes of its own listings (which it expects, and drops). inotify
// cannot tell a directory's creation from a file's: both come.
constexpr uint32_t structure = IN_CREATE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF |
                               IN_MOVE_SELF | IN_ATTRIB | IN_CLOSE_NOWRITE;

struct TypeBits {
    int type;
    uint32_t mask;
};

// The notifications of each type, as the translator classifies them.
constexpr TypeBits type_bits[] = {
    {FSE_CONTENT_MODIFIED, IN_MODIFY},
    {FSE_STAT_CHANGED, IN_ATTRIB | IN_ACCESS},
    {FSE_OPEN, IN_OPEN},
    {FSE_CLOSE_WRITABLE, IN_CLOSE_WRITE},
};

}  // namespace

uint32_t inotify_watch_mask() {
    uint32_t mask = structure;
    for (const TypeBits &t : type_bits)
        if (event_type_wanted(t.type)) mask |= t.mask;
    return mask;
}
