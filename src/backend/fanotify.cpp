// The fanotify backend: the kernel names the process behind every event.
#include "../trawlet.h"

namespace {

bool fan_begin(FileMonitor *) { return false; }
bool fan_loop(FileMonitor *, FileMonitorCallback) { return false; }
bool fan_end(FileMonitor *) { return false; }

}  // namespace

FileMonitorBackend fmb_fanotify = {"fanotify", fan_begin, fan_loop, fan_end};
