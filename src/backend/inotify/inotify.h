// The inotify backend's operations, as the descriptor fmb_inotify offers
// them, and its watch registry in the shape the rest of the backend names.
#pragma once

#include "trawlet.h"

bool fm_begin(FileMonitor *fm);
bool fm_loop(FileMonitor *fm, FileMonitorCallback cb);
bool fm_end(FileMonitor *fm);
void fm_control_c(void);

// Registers path (a whole path) for the watch descriptor fd.
void setPathForFd(int fd, const char *path);
// The path registered for fd: null for -1, "" when fd is not registered.
// Valid until the next call.
const char *getPathForFd(int fd);
// Unregisters the first registration of fd. Closes nothing.
bool invalidPathForFd(int fd);
// Empties the registry.
void freePathForFd(void);
