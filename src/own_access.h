// The monitor's own reads of watched files. A backend that cannot tell who
// touched a file (inotify) turns tracking on; the backup step declares each
// copy it makes, and the backend then recognises the open, reads and close
// that the copy caused and drops them instead of reporting them.
#pragma once

#include <string_view>

enum class OwnAccess { open, read, close };

// Turns tracking on or off; off forgets everything declared.
void own_access_tracking(bool on);
// Declares one open-read-close of path by the monitor itself.
void own_access_declare(std::string_view path);
// True when a notification of kind on path is one the monitor caused; it is
// then consumed.
bool own_access_take(std::string_view path, OwnAccess kind);
