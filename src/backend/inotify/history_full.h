// The one policy of the tree wing's bounded histories when they are full:
// what can no longer be dated is marked as of a place unknown, and the run
// is told once, on stderr, for each time a history fills up. Nothing is
// dropped in silence, and no path that a lost entry would have corrected is
// given without its mark.
#pragma once

#include <cstdio>

// Says, once for each time it fills up, that the history what is full.
// full: the history's own flag, set here; cleared by the history once it is
// empty again.
inline void tell_history_full(bool &full, const char *what) {
    if (full) return;
    full = true;
    fprintf(stderr,
            "Warning: %s are more than can be kept; paths of events until the monitor catches up are marked "
            "unknown\n",
            what);
}
