// The inotify backend's operations, as the descriptor fmb_inotify offers
// them.
#pragma once

#include "trawlet.h"

bool fm_begin(FileMonitor *fm);
bool fm_loop(FileMonitor *fm, FileMonitorCallback cb);
bool fm_end(FileMonitor *fm);
void fm_control_c(void);
void fm_own_access(const FileMonitor *fm, const char *path, bool (*access)(void *ctx), void *ctx);
void fm_own_reads(const FileMonitor *fm, const char *path, bool (*access)(void *ctx), void *ctx);
