// The backend's published C names, as thin shims over the monitor's pieces.
// Nothing in the program calls them: it uses the pieces themselves.
#include <string>

#include "backend/inotify/inotify.h"
#include "backend/inotify/inotify_monitor.h"

void setPathForFd(int wd, const char *path) {
    inotify_monitor().registry().add(wd, WatchRegistry::none, path);
}

const char *getPathForFd(int wd) {
    static std::string path;
    if (wd == -1) return nullptr;
    WatchRegistry &reg = inotify_monitor().registry();
    const int node = reg.node_of(wd);
    path.clear();
    if (node != WatchRegistry::none) reg.append_path(node, path);
    return path.c_str();
}

bool invalidPathForFd(int wd) { return inotify_monitor().registry().invalidate(wd); }

void freePathForFd(void) { inotify_monitor().registry().clear(); }

bool parseEvent(FileMonitor *fm, const inotify_event *ie, FileMonitorEvent *ev) {
    return inotify_monitor().translate_one(fm, ie, ev);
}
