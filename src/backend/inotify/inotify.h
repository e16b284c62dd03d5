// The inotify backend's operations, as the descriptor fmb_inotify offers
// them.
#pragma once

#include <sys/inotify.h>

#include "trawlet.h"

bool fm_begin(FileMonitor *fm);
bool fm_loop(FileMonitor *fm, FileMonitorCallback cb);
bool fm_end(FileMonitor *fm);
void fm_control_c(void);
void fm_own_access(const FileMonitor *fm, const char *path, bool (*access)(void *ctx), void *ctx);
void fm_own_reads(const FileMonitor *fm, const char *path, bool (*access)(void *ctx), void *ctx);

// The backend's published names for the watch registry and the translation,
// over the monitor the backend runs. The program itself goes through the
// monitor's pieces; these are offered to tools and tests that speak the C
// interface.

// Registers path (a whole path) for the watch descriptor fd.
void setPathForFd(int fd, const char *path);
// The path registered for fd: null for -1, "" when fd is not registered.
// Valid until the next call.
const char *getPathForFd(int fd);
// Unregisters the first registration of fd. Closes nothing.
bool invalidPathForFd(int fd);
// Empties the registry.
void freePathForFd(void);
// Translates one notification into ev (type, file, owner, process). False
// when it is not to be reported at all. Texts are valid until the next call.
bool parseEvent(FileMonitor *fm, const inotify_event *ie, FileMonitorEvent *ev);
