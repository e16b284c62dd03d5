// What the inotify backend's loop does until nothing is left, for tests that
// drive an InotifyMonitor by hand over a fake kernel: the backlog and the
// queue read, then caught up, a moved-from still waiting flushed once
// nothing more comes.
#pragma once

#include "backend/inotify/inotify_monitor.h"
#include "trawlet.h"

namespace tst {

// False when the monitor had not caught up after rounds steps.
inline bool drain(InotifyMonitor &mon, FileMonitor &fm, FileMonitorCallback sink, int rounds) {
    for (int round = 0; round < rounds; ++round) {
        if (mon.has_backlog() || mon.stream().queued() != 0) {
            mon.read_batch(&fm, sink);
            continue;
        }
        mon.catch_up(&fm, sink);
        if (mon.has_backlog() || mon.stream().queued() != 0) continue;
        if (!mon.has_pending()) return true;
        mon.flush_pending(&fm, sink);
    }
    return false;
}

}  // namespace tst
