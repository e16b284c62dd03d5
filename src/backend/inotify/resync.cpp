#include "backend/inotify/resync.h"

#include <algorithm>
#include <functional>
#include <utility>

bool rescan_tree(NotificationStream &stream, TreeWatcher &watcher, Rescan &out) {
    // Made before the old one goes: should the kernel refuse a new instance,
    // the old one at least goes on reporting.
    NotificationStream fresh;
    if (!fresh.open()) return false;
    const std::unordered_set<std::string> before = watcher.directory_paths();
    watcher.rewatch(fresh, before, out.created);
    stream = std::move(fresh);
    out.gone = gone_directories(before, watcher.directory_paths());
    out.watched = watcher.watched();
    return true;
}

std::vector<TreeWatcher::Found> gone_directories(const std::unordered_set<std::string> &before,
                                                 const std::unordered_set<std::string> &now) {
    std::vector<std::string> paths;
    for (const std::string &p : before)
        if (now.count(p) == 0) paths.push_back(p);
    // A directory's path is a prefix of those beneath it, so it sorts before
    // all of them: descending order puts children first.
    std::sort(paths.begin(), paths.end(), std::greater<>());
    std::vector<TreeWatcher::Found> gone;
    gone.reserve(paths.size());
    for (std::string &p : paths) {
        const size_t slash = p.rfind('/');
        gone.push_back(
            TreeWatcher::Found{slash == std::string::npos ? 0 : slash + 1, -1, std::move(p), true});
    }
    return gone;
}
