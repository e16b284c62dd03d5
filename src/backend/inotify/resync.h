// Watching the tree anew after notifications were lost. When the kernel's
// queue overflowed, nothing tells what the lost notifications said:
// directories may have come, gone or moved, and the registry may name some
// by paths they no longer have. The tree is watched again from scratch in a
// new instance, which gets the queue size in force now, and the registry the
// walk builds is compared with the old one by directory path.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_set>
#include <vector>

#include "backend/inotify/notification_stream.h"
#include "backend/inotify/tree_watcher.h"

// What a rescan found.
struct Rescan {
    // Registered directories the walk did not find, children before parents.
    std::vector<TreeWatcher::Found> gone;
    // Directories the walk found that were not registered, with their
    // entries, parents before children.
    std::vector<TreeWatcher::Found> created;
    size_t watched = 0;  // directories watched now
};

// Watches the trees of watcher anew in a new instance, which then replaces
// stream's; the old instance is closed with its watches. False, with errno
// set, when no new instance could be made: nothing changed then.
bool rescan_tree(NotificationStream &stream, TreeWatcher &watcher, Rescan &out);

// The paths of before that are not in now, children before parents.
std::vector<TreeWatcher::Found> gone_directories(const std::unordered_set<std::string> &before,
                                                 const std::unordered_set<std::string> &now);
