// The monitor's own reads of watched files. A backend that cannot tell who
// touched a file (inotify) turns tracking on; the backup step declares each
// copy it makes, and the backend then recognises the opens, reads and closes
// of that file that the copy caused, and drops them instead of reporting
// them.
//
// The backend numbers its notifications by their position in the stream it
// reads, and tells through its horizon where the stream will stand once
// everything queued so far has been read. A copy's notifications are those
// of its file queued between the horizon taken just before the copy and the
// one taken just after it. Counting them instead would not do: the kernel
// merges a notification into an identical one queued just before it, such as
// the copy's open into the writer's.
#pragma once

#include <cstdint>
#include <string_view>

// Turns tracking on (with the backend's horizon) or off; off forgets
// everything declared.
void own_access_tracking(bool on, uint64_t (*horizon)() = nullptr);
// The stream position from which the monitor's next own access may show up;
// taken before the access is made.
uint64_t own_access_mark();
// Declares that the monitor has just opened, read and closed path, since
// mark.
void own_access_declare(std::string_view path, uint64_t mark);
// True when an open, read or close of path at stream position position is
// one the monitor caused.
bool own_access_take(std::string_view path, uint64_t position);
