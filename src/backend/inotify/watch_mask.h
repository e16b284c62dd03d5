// The events each inotify watch asks the kernel for: all of them, or, when
// only some event types are reported (-e), those and what following the
// tree needs whatever is reported.
#pragma once

#include <cstdint>

// The mask of a watch, without its flags (IN_DONT_FOLLOW, IN_ONLYDIR).
uint32_t inotify_watch_mask();
