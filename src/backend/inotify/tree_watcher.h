// The watched tree: one inotify watch on every directory, and the registry
// that names the directory behind each watch. It puts trees under watch (at
// start, and for directories created or moved in later), follows moves of
// watched directories, and takes watches down when their directories leave.
//
// Its walks list directories, and each listing makes the kernel queue
// notifications of its own; the watcher knows which of them to drop.
#pragma once

#include <sys/inotify.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "backend/inotify/expected_closes.h"
#include "backend/inotify/notification_stream.h"
#include "backend/inotify/watch_registry.h"

class TreeWatcher {
public:
    // An entry a walk of a new directory found, to be reported as created:
    // its path, where its name starts in it, and the watch of its directory.
    struct Found {
        size_t name_at;
        int wd;
        std::string path;
        bool is_dir;
    };

    explicit TreeWatcher(NotificationStream &stream) : stream_(stream) {}

    WatchRegistry &registry() { return reg_; }
    const WatchRegistry &registry() const { return reg_; }

    // Watches root and every directory beneath it without queueing any
    // notification of its own.
    void watch_tree(const char *root);
    // Watches a directory that arrived in parent (moved in) under name, with
    // everything beneath it, quietly.
    void watch_moved_in(int parent, std::string_view name);
    // Watches a directory created in parent under name, with everything in
    // it; what its walk found that the kernel does not report itself is
    // appended to found, parents before children.
    void watch_created(int parent, std::string_view name, std::vector<Found> &found);
    // The registered directory node is now name in new_parent; a directory
    // the move replaced there is gone with its watches. A node with neither
    // a watch nor children, and one the registry refuses to move (new_parent
    // lies beneath it), is dropped and its destination watched anew.
    void move(int node, int new_parent, std::string_view name);
    // A directory that never got a watch was deleted from parent: it leaves
    // no notification of its own, so it is forgotten now.
    void forget_unwatched(int parent, std::string_view name);
    // Unregisters node and everything beneath it and removes their watches,
    // but for kernel_removed_wd, which the kernel removed itself.
    void unwatch_subtree(int node, int kernel_removed_wd = -1);

    // True when the notification is noise of the monitor's own making: of a
    // watch it removed (until the kernel confirms the removal), or the close
    // of one of its listings.
    bool is_own_noise(const inotify_event &ie, std::string_view name);
    // True while the monitor's removal of wd awaits the kernel's
    // confirmation.
    bool removed(int wd) const { return removed_.count(wd) != 0; }
    // The directory's attributes changed: its owner may have too.
    void attributes_changed(const inotify_event &ie, std::string_view name);
    // Notifications were lost: expected listing closes may never come.
    void notifications_lost() { closes_.clear(); }

    // Forgets every directory and expectation (the watches go with the
    // instance).
    void reset();

private:
    int add_watch(const std::string &path);
    void walk_quiet(int parent, std::string_view name);
    void walk_new(int parent, std::string_view name, std::vector<Found> &all);
    void rewatch_refused_move(int node, int new_parent, std::string_view name);
    // Drops the kernel's creations of what the walk found, and collects the
    // keys of what it reports as moved in.
    void drop_reported_twice(const std::vector<Found> &all, std::unordered_set<std::string> &moved_in);
    static void keep_not_moved_in(std::vector<Found> &all, const std::unordered_set<std::string> &moved_in,
                                  std::vector<Found> &found);
    static std::string arrival_key(int wd, std::string_view name);

    NotificationStream &stream_;
    WatchRegistry reg_;
    ExpectedCloses closes_;
    std::unordered_set<int> removed_;  // watches removed by the monitor, until the kernel confirms
    bool warned_watch_limit_ = false;
    bool tree_watched_ = false;  // the start-up walk is done
};
