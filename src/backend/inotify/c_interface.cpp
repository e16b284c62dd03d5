// The backend's published C names, as thin shims over the monitor's pieces.
// Nothing in the program calls them: it uses the pieces themselves.
#include <deque>
#include <string>
#include <unordered_map>

#include "backend/inotify/inotify.h"
#include "backend/inotify/inotify_monitor.h"

namespace {

// The published names keep a list of entries: a descriptor registered again
// is found under its first path until that entry is invalidated, and then
// under the next. The registry holds one registration per descriptor, so
// the later paths wait here, in order, for their turn.
std::unordered_map<int, std::deque<std::string>> &waiting_paths() {
    static std::unordered_map<int, std::deque<std::string>> waiting;
    return waiting;
}

}  // namespace

void setPathForFd(int wd, const char *path) {
    WatchRegistry &reg = inotify_monitor().registry();
    if (wd >= 0 && reg.node_of(wd) != WatchRegistry::none) {
        waiting_paths()[wd].emplace_back(path);
        return;
    }
    if (wd >= 0) waiting_paths().erase(wd);  // left from a registry emptied since
    reg.add(wd, WatchRegistry::none, path);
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

bool invalidPathForFd(int wd) {
    WatchRegistry &reg = inotify_monitor().registry();
    if (!reg.invalidate(wd)) return false;
    const auto it = waiting_paths().find(wd);
    if (it == waiting_paths().end()) return true;
    reg.add(wd, WatchRegistry::none, it->second.front());
    it->second.pop_front();
    if (it->second.empty()) waiting_paths().erase(it);
    return true;
}

void freePathForFd(void) {
    inotify_monitor().registry().clear();
    waiting_paths().clear();
}

bool parseEvent(FileMonitor *fm, const inotify_event *ie, FileMonitorEvent *ev) {
    return inotify_monitor().translate_one(fm, ie, ev);
}
