// What the fanotify mark asks the kernel for when only some event types are
// reported (-e): a narrower mask costs less on a busy filesystem, whose
// every event the monitor would read otherwise.
#pragma once

#include <cstdint>

// full, less the kinds of access that only unreported event types need.
// Kept whatever is reported: creations, deletions and renames (with
// FAN_ONDIR), by which the monitor follows directories and sees the root go.
uint64_t fan_wanted_mask(uint64_t full);
