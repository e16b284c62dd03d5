#include "backend/inotify/tree_watcher.h"

#include <cerrno>
#include <cstdio>

#include "backend/inotify/dir_listing.h"
#include "common/long_path.h"
#include "common/path.h"

// Only a directory gets a watch, and a link is not followed to one: a
// directory that was swapped for a link before the monitor came to it stays
// unwatched, and nothing outside the tree is watched through it. At start
// the path was listed a moment ago, and one call per directory does. Later
// a directory is watched when the notification of its creation or arrival
// is read, perhaps long after: a directory on its path may have been swapped
// for a link meanwhile, so no link is followed anywhere on the path.
int TreeWatcher::add_watch(const std::string &path) {
    constexpr uint32_t mask = IN_ALL_EVENTS | IN_DONT_FOLLOW | IN_ONLYDIR;
    const int wd =
        tree_watched_ ? add_watch_no_links(stream_.poll_fd(), path, mask) : stream_.add_watch(path, mask);
    if (wd < 0 && errno == ENOSPC && !warned_watch_limit_) {
        warned_watch_limit_ = true;
        fputs(
            "Warning: the inotify watch limit fs.inotify.max_user_watches is reached; "
            "directories beyond it are not watched\n",
            stderr);
    }
    return wd;
}

void TreeWatcher::watch_tree(const char *root) {
    walk_quiet(WatchRegistry::none, root);
    tree_watched_ = true;
}

void TreeWatcher::watch_moved_in(int parent, std::string_view name) {
    walk_quiet(parent, name);
    closes_.expect(reg_.wd(parent), name);
}

// Post-order: a directory is listed first, then each subdirectory is handled
// whole, and only then does the directory get its watch. Listing a directory
// makes the kernel report an open, reads and a close on the directory's own
// watch and on its parent's, and neither exists yet at that point. Only one
// directory stream is open at a time, whatever the depth.
void TreeWatcher::walk_quiet(int parent, std::string_view name) {
    struct Frame {
        int node;
        std::vector<std::string> subdirs;
        size_t next = 0;
    };
    std::vector<Frame> stack;
    std::vector<DirEntry> entries;
    std::string dir;
    auto enter = [&](int up, std::string_view entry) {
        dir.clear();
        if (up == WatchRegistry::none) {
            dir.assign(entry);  // the root: its whole path
        } else {
            reg_.append_path(up, dir);
            path::push(dir, entry);
        }
        if (!list_dir(dir, entries, true)) return;
        Frame f{reg_.add(-1, up, entry), {}, 0};
        for (DirEntry &e : entries) f.subdirs.push_back(std::move(e.name));
        stack.push_back(std::move(f));
    };
    enter(parent, name);
    while (!stack.empty()) {
        Frame &top = stack.back();
        if (top.next < top.subdirs.size()) {
            const std::string child = std::move(top.subdirs[top.next++]);
            enter(top.node, child);  // may reallocate the stack: top is not used after this
            continue;
        }
        const int node = top.node;
        stack.pop_back();
        dir.clear();
        reg_.append_path(node, dir);
        reg_.set_wd(node, add_watch(dir));
    }
}

// Of the entries a walk of a new directory found, those whose arrival the
// kernel reports itself (created or moved in once the watch was there) are
// left out: found gets only the ones that came before.
void TreeWatcher::watch_created(int parent, std::string_view name, std::vector<Found> &found) {
    std::vector<Found> all;
    walk_new(parent, name, all);
    // Everything the kernel queued up to the end of the walk is in the
    // backlog now.
    stream_.spill(true);
    std::unordered_set<std::string> moved_in;
    drop_reported_twice(all, moved_in);
    keep_not_moved_in(all, moved_in, found);
}

// Pre-order, watch first: a directory gets its watch before it is listed, so
// that whatever appears in it is either found by the listing or reported by
// the kernel. Each listing's close is expected, on the directory's own watch
// and on its parent's (the rest of what a listing queues is dropped anyway),
// and what is queued is spilled into the backlog as the walk goes, so that a
// directory holding thousands of others cannot fill the kernel's queue.
void TreeWatcher::walk_new(int parent, std::string_view name, std::vector<Found> &all) {
    struct Frame {
        int node;
        int wd;
        std::vector<DirEntry> entries;
        size_t next = 0;
    };
    std::vector<Frame> stack;
    auto enter = [&](int up, std::string_view entry) {
        const std::string dir = path::join(reg_.path(up), entry);
        const int node = reg_.add(-1, up, entry);
        const int wd = add_watch(dir);
        reg_.set_wd(node, wd);
        Frame f{node, wd, {}, 0};
        if (!list_dir(dir, f.entries, false)) return;
        closes_.expect(reg_.wd(up), entry);
        closes_.expect(wd, {});
        stream_.spill(false);
        stack.push_back(std::move(f));
    };
    enter(parent, name);
    while (!stack.empty()) {
        Frame &top = stack.back();
        if (top.next == top.entries.size()) {
            stack.pop_back();
            continue;
        }
        const DirEntry e = std::move(top.entries[top.next++]);
        const int node = top.node;
        const std::string dir = reg_.path(node);
        const size_t name_at = dir == "/" ? dir.size() : dir.size() + 1;
        all.push_back(Found{name_at, top.wd, path::join(dir, e.name), e.is_dir});
        if (e.is_dir) enter(node, e.name);
    }
}

// An entry the kernel reports as created was found by the walk too: the
// walk's report stands (it keeps parents before children) and the kernel's
// goes. An entry it reports as moved in is no creation: the kernel's rename
// stands.
void TreeWatcher::drop_reported_twice(const std::vector<Found> &all,
                                      std::unordered_set<std::string> &moved_in) {
    std::unordered_set<std::string> listed;
    for (const Found &f : all) listed.insert(arrival_key(f.wd, std::string_view(f.path).substr(f.name_at)));
    stream_.filter_backlog([&](const inotify_event &h, std::string_view entry) {
        if (!(h.mask & (IN_CREATE | IN_MOVED_TO)) || entry.empty()) return true;
        std::string key = arrival_key(h.wd, entry);
        if (listed.count(key) == 0) return true;
        if (h.mask & IN_CREATE) return false;
        moved_in.insert(std::move(key));
        return true;
    });
}

// The walk reports nothing of an entry moved in, or of what lies beneath it.
void TreeWatcher::keep_not_moved_in(std::vector<Found> &all, const std::unordered_set<std::string> &moved_in,
                                    std::vector<Found> &found) {
    std::string under;  // the path of the latest entry moved in
    for (Found &f : all) {
        if (!under.empty() && f.path != under && path::is_within(f.path, under)) continue;
        if (moved_in.count(arrival_key(f.wd, std::string_view(f.path).substr(f.name_at))) != 0) {
            under = f.path;
            continue;
        }
        found.push_back(std::move(f));
    }
}

std::string TreeWatcher::arrival_key(int wd, std::string_view name) {
    std::string key = std::to_string(wd);
    key += '/';
    key.append(name);
    return key;
}

void TreeWatcher::move(int node, int new_parent, std::string_view name) {
    const int replaced = reg_.child(new_parent, name);
    if (reg_.wd(node) < 0 && !reg_.has_children(node) && new_parent != node) {
        // Neither a watch nor anything beneath: it was not reached where the
        // registry had it (it had moved on before its creation was read). It
        // is looked for where it arrived.
        unwatch_subtree(node);
        if (replaced != WatchRegistry::none && replaced != node) unwatch_subtree(replaced);
        watch_moved_in(new_parent, name);
        return;
    }
    if (!reg_.move(node, new_parent, name)) {
        rewatch_refused_move(node, new_parent, name);
        return;
    }
    // Unwatched only now: the registry may still have had node beneath it.
    if (replaced != WatchRegistry::none && replaced != node) unwatch_subtree(replaced);
}

// The registry had new_parent beneath node, and the kernel says node now lies
// in new_parent: the registry's picture of that part of the tree is out of
// date. It is dropped with its watches, and what now is at the place the
// kernel named is watched anew, as a tree of its own.
void TreeWatcher::rewatch_refused_move(int node, int new_parent, std::string_view name) {
    std::string dest = reg_.path(new_parent);
    path::push(dest, name);
    unwatch_subtree(node);
    fputs("Warning: directories moved faster than they could be followed; part of the tree is watched anew\n",
          stderr);
    walk_quiet(WatchRegistry::none, dest);
}

void TreeWatcher::forget_unwatched(int parent, std::string_view name) {
    const int gone = reg_.child(parent, name);
    if (gone != WatchRegistry::none && reg_.wd(gone) < 0) unwatch_subtree(gone);
}

void TreeWatcher::unwatch_subtree(int node, int kernel_removed_wd) {
    reg_.remove_subtree(node, [&](int wd) {
        closes_.forget(wd);
        if (wd == kernel_removed_wd) return;
        if (stream_.remove_watch(wd)) removed_.insert(wd);
    });
}

bool TreeWatcher::is_own_noise(const inotify_event &ie, std::string_view name) {
    if (!removed_.empty() && removed_.count(ie.wd) != 0) {
        if (ie.mask & IN_IGNORED) removed_.erase(ie.wd);
        return true;
    }
    return !closes_.empty() && (ie.mask & IN_CLOSE_NOWRITE) && (ie.mask & IN_ISDIR) && closes_.take(ie.wd, name);
}

void TreeWatcher::attributes_changed(const inotify_event &ie, std::string_view name) {
    const int node = reg_.node_of(ie.wd);
    if (node == WatchRegistry::none) return;
    const int changed = name.empty()         ? node
                        : (ie.mask & IN_ISDIR) ? reg_.child(node, name)
                                               : WatchRegistry::none;
    if (changed != WatchRegistry::none) reg_.forget_owner(changed);
}

void TreeWatcher::reset() {
    tree_watched_ = false;
    reg_.clear();
    closes_.clear();
    removed_.clear();
}
