// The time of an event as -t and --envelope write it: when the backend read
// the event from the kernel, as RFC 3339 UTC with microseconds
// ("2026-12-19T01:02:03.456789Z").
#pragma once

#include <cstdint>
#include <string>

#include "trawlet.h"

struct WallTime {
    int64_t sec = 0;   // since the epoch
    int32_t usec = 0;  // 0 to 999999
};

WallTime wall_now();
// A time in the reports' encoding: seconds shifted left by 20, or-ed with
// the microseconds.
WallTime decode_time(uint64_t encoded);
// Appends t as RFC 3339 UTC with six digits of fraction and a "Z".
void append_rfc3339(std::string &out, WallTime t);

// When ev was read from the kernel: its tstamp when the backend dated it,
// else the time of the batch the backend read last (note_batch_read), else
// now. A copy of the file for the backup step does not move it.
WallTime event_read_time(const FileMonitorEvent *ev);
