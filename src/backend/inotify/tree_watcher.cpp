#include "backend/inotify/tree_watcher.h"

#include "backend/inotify/directory_places.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "backend/inotify/dir_listing.h"
#include "backend/inotify/inotify_kernel.h"
#include "backend/inotify/watch_mask.h"
#include "common/fd.h"
#include "common/long_path.h"
#include "common/path.h"
#include "escape.h"
#include "frontend.h"
#include "run_notice.h"

// Only a directory gets a watch, and a link is not followed to one: a
// directory that was swapped for a link before the monitor came to it stays
// unwatched, and nothing outside the tree is watched through it. At start
// the path was listed a moment ago, and one call per directory does. Later
// a directory is watched when the notification of its creation or arrival
// is read, perhaps long after: a directory on its path may have been swapped
// for a link meanwhile, so no link is followed anywhere on the path. A file
// given as the root is watched as the file it is.
int TreeWatcher::add_watch(const std::string &path, bool directory) {
    const uint32_t mask = inotify_watch_mask() | IN_DONT_FOLLOW | (directory ? IN_ONLYDIR : 0);
    const int wd = tree_watched_ ? stream_.add_watch_no_links(path, mask) : stream_.add_watch(path, mask);
    if (wd < 0 && errno == ENOSPC && !warned_watch_limit_) {
        warned_watch_limit_ = true;
        fputs(
            "Warning: the inotify watch limit fs.inotify.max_user_watches is reached; "
            "directories beyond it are not watched\n",
            stderr);
        notice_unwatched(path.c_str(), ENOSPC,
                         "the inotify watch limit is reached; directories beyond it are not watched");
        errno = ENOSPC;
    }
    return wd;
}

bool TreeWatcher::gone_meanwhile(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP; }

void TreeWatcher::warn_unwatchable(const std::string &dir, int err) {
    // The watch limit has its own warning; a directory that is gone or was
    // replaced by something else meanwhile has nothing to watch.
    if (err == ENOSPC || gone_meanwhile(err)) return;
    fprintf(stderr, "Warning: cannot watch %s: %s\n", escaped(dir).c_str(), strerror(err));
    notice_unwatched(dir.c_str(), err);
}

bool TreeWatcher::left_out(int up, const std::string &dir) const {
    return left_out(QuietPlace{AT_FDCWD, up, {}}, dir, nullptr);
}

bool TreeWatcher::left_out(const QuietPlace &at, const std::string &dir, const struct stat *st) const {
    const bool named_root = at.up == WatchRegistry::none && starting_;
    if (named_root) return false;
    return (directories_excluded() && directory_excluded(dir.c_str())) ||
           (one_file_system() && on_other_filesystem(at, dir, st));
}

// A directory on another device is a mount point (or lies beneath one the
// walk left out already). One that cannot be asked is walked as before: its
// listing or watch says what is wrong with it.
// Asked from its parent's listing by its name, when the walk holds that
// listing, unless the walk has asked already (asked: what it was told); the
// path is built for the note only.
bool TreeWatcher::on_other_filesystem(const QuietPlace &at, const std::string &dir,
                                      const struct stat *asked) const {
    struct stat st {};
    InotifyKernel &k = inotify_kernel();
    if (asked != nullptr)
        st = *asked;
    else if ((at.dir == AT_FDCWD ? k.stat(dir, st) : k.stat_at(at.dir, std::string(at.name), st)) != 0)
        return false;
    if (st.st_dev == root_dev_) return false;
    std::string named = dir;
    if (named.empty()) entry_path(at.up, at.name, named);
    note_other_filesystem(named.c_str());
    return true;
}

int TreeWatcher::watch_tree(const char *root, const volatile sig_atomic_t *running) {
    running_ = running;
    root_wd_ = -1;
    root_is_file_ = false;
    root_error_ = 0;
    struct stat st {};
    if (inotify_kernel().stat(root, st) != 0) return errno;
    root_dev_ = st.st_dev;
    if (!S_ISDIR(st.st_mode)) {
        root_is_file_ = true;
        root_wd_ = add_watch(root, false);
        if (root_wd_ < 0) return errno;
        reg_.add(root_wd_, WatchRegistry::none, root);
        return 0;
    }
    starting_ = true;
    walk_quiet(WatchRegistry::none, root);
    starting_ = false;
    running_ = nullptr;
    tree_watched_ = true;
    return root_error_;
}

void TreeWatcher::watch_moved_in(int parent, std::string_view name) {
    if (name.empty()) return;    // no entry: the kernel names what arrives
    std::vector<Found> content;  // it came with the directory: not created
    walk_new(parent, name, content, true);
}

struct TreeWatcher::QuietWalk {
    const Rescan *rescan;
    bool start;
    size_t max_held;  // listings held at most
    std::vector<QuietFrame> stack;
    std::vector<DirEntry> entries;  // scratch
    std::string dir;                // the path of the directory entered, when built
    // The listing the directory on top of the stack holds, or AT_FDCWD.
    int held() const {
        return stack.empty() || !stack.back().listing ? AT_FDCWD : stack.back().listing.get();
    }
};

// Post-order: a directory is listed first, then each subdirectory is handled
// whole, and only then does the directory get its watch. Listing a directory
// makes the kernel report an open, reads and a close on the directory's own
// watch and on its parent's, and neither exists yet at that point; the one
// exception, the start-up root, is watched first and expects those closes.
// A directory's listing stays open while its subdirectories are entered
// from it, each by its name alone (dir_listing.h), and is closed before the
// directory is watched, so that the close queues nothing on its own watch:
// one descriptor open for each level of the walk, up to max_held_listings;
// deeper, or once the process runs out of descriptors, each directory is
// opened by its path. A directory its stat shows to hold no subdirectory is
// not listed at all (quiet_leaf). A start-up walk told to stop leaves the
// rest unwatched.
void TreeWatcher::walk_quiet(int parent, std::string_view name, const Rescan *rescan) {
    // The start-up walk (of a new instance too, after lost events); not a
    // repair that watches part of the tree anew as a tree of its own.
    QuietWalk w{rescan, parent == WatchRegistry::none && starting_, max_held_listings(), {}, {}, {}};
    counting_.clear();  // a filesystem mounted since may count otherwise
    enter_quiet(w, parent, name);
    while (!w.stack.empty()) {
        if (running_ != nullptr && *running_ == 0) return;
        QuietFrame &top = w.stack.back();
        if (top.next < top.subdirs.size()) {
            const std::string child = std::move(top.subdirs[top.next++]);
            enter_quiet(w, top.node, child);  // may reallocate the stack: top is not used after this
            continue;
        }
        QuietFrame done = std::move(top);
        w.stack.pop_back();
        done.listing.reset();
        finish_quiet(done, w.held());
    }
}

void TreeWatcher::enter_quiet(QuietWalk &w, int up, std::string_view entry) {
    const QuietPlace at{w.held(), up, entry};
    // Its path is built only where something asks for it.
    w.dir.clear();
    if (at.dir == AT_FDCWD || w.rescan != nullptr || directories_excluded()) entry_path(up, entry, w.dir);
    QuietFrame f{WatchRegistry::none, {}, {}, {}, 0, false};
    clock_gettime(CLOCK_REALTIME, &f.listed_at);
    // Asked once, from its parent's listing: for -x, and for its links.
    struct stat st {};
    const bool asked = at.dir != AT_FDCWD && worth_asking(w) &&
                       inotify_kernel().stat_at(at.dir, std::string(entry), st) == 0;
    if (asked) {
        f.dev = st.st_dev;
        f.dev_known = true;
    } else if (!w.stack.empty()) {
        f.dev = w.stack.back().dev;
        f.dev_known = w.stack.back().dev_known;
    }
    if (left_out(at, w.dir, asked ? &st : nullptr)) return;
    f.node = reg_.add(-1, up, entry);
    const bool start_root = w.start && up == WatchRegistry::none;
    if (start_root && !watch_root_first(f.node, w.dir)) return;
    f.leaf = asked && w.rescan == nullptr && quiet_leaf(st);
    if (!f.leaf && !list_entered(f, at, w.dir, w.entries, w.rescan) && !list_by_path(w, f, up, entry)) {
        quiet_listing_failed(f.node, start_root);
        return;
    }
    if (asked && f.listing) learn_counting(f.listing.get(), st.st_dev);
    if (w.stack.size() >= w.max_held) f.listing.reset();
    // The close of its listing, on the start-up root's watch.
    if (w.start && !f.leaf && up != WatchRegistry::none && reg_.wd(up) >= 0)
        closes_.expect(reg_.wd(up), entry);
    w.stack.push_back(std::move(f));
}

// A quarter of the descriptors the process may open, and no more than 64:
// deeper levels are reached by their paths.
size_t TreeWatcher::max_held_listings() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
    return static_cast<size_t>(std::min<rlim_t>(64, lim.rlim_cur / 4));
}

// Out of descriptors while it holds listings: the walk lets go of them all,
// and goes on by paths.
bool TreeWatcher::list_by_path(QuietWalk &w, QuietFrame &f, int up, std::string_view entry) {
    if (errno != EMFILE && errno != ENFILE) return false;
    if (std::none_of(w.stack.begin(), w.stack.end(),
                     [](const QuietFrame &h) { return static_cast<bool>(h.listing); }))
        return false;
    for (QuietFrame &held : w.stack) held.listing.reset();
    w.max_held = 0;
    if (w.dir.empty()) entry_path(up, entry, w.dir);
    return list_entered(f, QuietPlace{AT_FDCWD, up, entry}, w.dir, w.entries, w.rescan);
}

bool TreeWatcher::list_entered(QuietFrame &f, const QuietPlace &at, const std::string &dir,
                               std::vector<DirEntry> &entries, const Rescan *rescan) {
    f.listing.reset(open_dir(at.dir, at.dir == AT_FDCWD ? dir : std::string(at.name)));
    return f.listing && list_quiet(f.listing.get(), dir, entries, f.subdirs, rescan);
}

// A directory's links are its entry in its parent, its own ".", and the ".."
// of each subdirectory, on the filesystems that count them so: with two it
// has none. Others (btrfs counts one, a network filesystem may tell a count
// of its cache) are always listed. A subdirectory made after the stat is
// either notified on the watch or counted by the stat after it
// (relist_if_changed).
bool TreeWatcher::quiet_leaf(const struct stat &st) const {
    // Known once a directory of it has been opened.
    return S_ISDIR(st.st_mode) && st.st_nlink == 2 && counting(st.st_dev) == 1;
}

int TreeWatcher::counting(dev_t dev) const {
    for (const auto &[known, counts] : counting_)
        if (known == dev) return counts ? 1 : 0;
    return -1;
}

// The device is the one of the directory opened: a stat and an open of the
// same name may meet two directories.
void TreeWatcher::learn_counting(int dir, dev_t asked) {
    if (counting(asked) != -1) return;
    dev_t dev = 0;
    const bool counts = inotify_kernel().counts_subdirs(dir, dev);
    if (counting(dev) == -1) counting_.emplace_back(dev, counts);
}

// A directory on the same filesystem as its parent is on one that counts as
// the parent's does; one that is not (a mount point) then misses only being
// left unlisted.
bool TreeWatcher::worth_asking(const QuietWalk &w) const {
    if (one_file_system()) return true;
    if (w.rescan != nullptr) return false;
    return w.stack.empty() || !w.stack.back().dev_known || counting(w.stack.back().dev) != 0;
}

void TreeWatcher::entry_path(int up, std::string_view entry, std::string &dir) const {
    dir.clear();
    if (up == WatchRegistry::none) {
        dir.assign(entry);  // the root: its whole path
        return;
    }
    reg_.append_path(up, dir);
    path::push(dir, entry);
}

// The start-up walk's root that cannot be listed fails the start; any other
// directory is warned of, and left out.
void TreeWatcher::quiet_listing_failed(int node, bool start_root) {
    const int err = errno;
    if (start_root)
        root_error_ = err;
    else
        warn_unwatchable(reg_.path(node), err);
    reg_.remove_subtree(node, [](int) {});
}

// A directory whose subtree the quiet walk has watched gets its own watch
// (the start-up root has it already). up_listing: its parent's listing, or
// AT_FDCWD.
void TreeWatcher::finish_quiet(const QuietFrame &f, int up_listing) {
    const int node = f.node;
    if (reg_.wd(node) >= 0) return;
    const std::string dir = reg_.path(node);
    const int wd = add_watch(dir);
    if (wd < 0) {
        warn_unwatchable(dir, errno);
        return;
    }
    reg_.set_wd(node, wd);
    if (starting_) note_walk_progress();
    relist_if_changed(node, dir, f, up_listing);
}

bool TreeWatcher::watch_root_first(int node, const std::string &dir) {
    const int wd = add_watch(dir);
    if (wd < 0) {
        root_error_ = errno;
        reg_.remove_subtree(node, [](int) {});
        return false;
    }
    reg_.set_wd(node, wd);
    root_wd_ = wd;
    closes_.expect(wd, {});  // its own listing, next
    return true;
}

// The directory is asked for from its parent's listing, by its name, when the
// walk holds that listing: what was listed there.
void TreeWatcher::relist_if_changed(int node, const std::string &dir, const QuietFrame &f, int up_listing) {
    // Directory times are the coarse clock's, which runs up to a tick behind
    // the one the listing was timed with: a change made as the listing began
    // may bear a time a little before it.
    constexpr long long tick_ns = 20'000'000;
    struct stat st {};
    InotifyKernel &k = inotify_kernel();
    const int asked = up_listing == AT_FDCWD ? k.stat(dir, st) : k.stat_at(up_listing, reg_.name(node), st);
    if (asked != 0) return;  // gone: its removal or rename is notified
    const long long since_ns =
        (static_cast<long long>(st.st_mtim.tv_sec) - f.listed_at.tv_sec) * 1'000'000'000LL +
        (st.st_mtim.tv_nsec - f.listed_at.tv_nsec);
    // A directory left unlisted has a subdirectory now when it has more links.
    const bool grew = f.leaf && st.st_nlink != 2;
    if (since_ns < -tick_ns && !grew) return;
    std::vector<DirEntry> now_there;
    if (!list_dir(dir, now_there, true)) return;
    // This listing's own notifications: on the directory's watch, and on
    // its parent's when that has one already.
    closes_.expect(reg_.wd(node), {});
    const int up = reg_.parent(node);
    if (up != WatchRegistry::none && reg_.wd(up) >= 0) closes_.expect(reg_.wd(up), reg_.name(node));
    for (const DirEntry &e : now_there)
        if (reg_.child(node, e.name) == WatchRegistry::none) watch_moved_in(node, e.name);
}

// A rescan lists every entry of a directory it did not know, before the
// directory has its watch like any other listing of the quiet walk: what
// arrives later is the kernel's to report.
bool TreeWatcher::list_quiet(int fd, const std::string &dir, std::vector<DirEntry> &entries,
                             std::vector<std::string> &subdirs, const Rescan *rescan) {
    const bool report = rescan != nullptr && rescan->known.count(dir) == 0;
    if (!list_dir(fd, entries, !report)) return false;
    if (report) {
        const size_t slash = dir.rfind('/');
        rescan->created.push_back(Found{slash == std::string::npos ? 0 : slash + 1, -1, dir, true});
    }
    const size_t name_at = dir == "/" ? dir.size() : dir.size() + 1;
    for (DirEntry &e : entries) {
        if (e.is_dir)
            subdirs.push_back(std::move(e.name));
        else if (report)
            rescan->created.push_back(Found{name_at, -1, path::join(dir, e.name), false});
    }
    return true;
}

std::unordered_set<std::string> TreeWatcher::directory_paths() const {
    std::unordered_set<std::string> paths;
    paths.reserve(reg_.size());
    reg_.for_each_node([&](int node) { paths.insert(reg_.path(node)); });
    return paths;
}

size_t TreeWatcher::watched() const {
    size_t n = 0;
    reg_.for_each_node([&](int node) { n += reg_.wd(node) >= 0 ? 1 : 0; });
    return n;
}

// The walk goes through a watcher of its own over fresh, so that the
// registry of the old instance stays whole until the new one is complete.
void TreeWatcher::rewatch(NotificationStream &fresh, const std::unordered_set<std::string> &known,
                          std::vector<Found> &created) {
    std::vector<std::string> roots;
    reg_.for_each_node([&](int node) {
        if (reg_.parent(node) != WatchRegistry::none || places_.detached(node)) return;
        std::string root = reg_.path(node);
        if (std::find(roots.begin(), roots.end(), root) == roots.end()) roots.push_back(std::move(root));
    });
    TreeWatcher next(fresh, places_);  // a quiet walk: it neither adopts nor detaches
    next.starting_ = true;
    next.root_dev_ = root_dev_;
    next.warned_watch_limit_ = warned_watch_limit_;  // the limit is told once a run
    const Rescan rescan{known, created};
    for (const std::string &root : roots) {
        if (root_is_file_)
            next.watch_tree(root.c_str());
        else
            next.walk_quiet(WatchRegistry::none, root, &rescan);
    }
    reg_ = std::move(next.reg_);
    root_wd_ = next.root_wd_;
    closes_ = std::move(next.closes_);  // the new walk's own listings
    removed_.clear();
    // Nodes of the old registry.
    places_.new_registry();
    deferred_.clear();
    last_listed_at_ = 0;  // positions start again in the new instance
    warned_watch_limit_ = next.warned_watch_limit_;
}

// Of the entries a walk of a new directory found, those whose arrival the
// kernel reports itself (created or moved in once the watch was there) are
// left out: found gets only the ones that came before.
void TreeWatcher::watch_created(int parent, std::string_view name, std::vector<Found> &found) {
    if (name.empty()) return;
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
void TreeWatcher::walk_new(int parent, std::string_view name, std::vector<Found> &all, bool moved_in) {
    struct Frame {
        int node;
        int wd;
        std::vector<DirEntry> entries;
        size_t next = 0;
        // New, beneath the walk's first directory: it may have moved in
        // there before, unseen, while none of it was watched.
        bool unsure = false;
    };
    std::vector<Frame> stack;
    // False when the entry is no new directory to walk.
    auto enter = [&](int up, std::string_view entry, bool below_first, bool up_unsure) {
        const std::string dir = path::join(reg_.path(up), entry);
        if (left_out(up, dir)) return false;
        const int wd = add_watch(dir);
        if (wd < 0 && gone_meanwhile(errno)) {
            // Removed or renamed already: its rename, when it stayed in the
            // tree, watches it under its new name. A new directory may also
            // be gone from here because its parent moved since: it is looked
            // for again once the parent has.
            owe_walk(up, entry, moved_in);
            return false;
        }
        if (adopt(wd, up, entry, up_unsure)) return false;
        if (wd < 0) warn_unwatchable(dir, errno);
        const int node = reg_.add(wd, up, entry);
        Frame f{node, wd, {}, 0, below_first};
        const uint64_t listed_at = stream_.horizon();
        last_listed_at_ = std::max(last_listed_at_, listed_at);
        if (!list_dir(dir, f.entries, false)) return new_listing_failed(node, up, entry, dir, moved_in);
        closes_.expect(reg_.wd(up), entry, listed_at);
        closes_.expect(wd, {});
        stream_.spill(false);
        stack.push_back(std::move(f));
        return true;
    };
    enter(parent, name, false, false);
    while (!stack.empty()) {
        Frame &top = stack.back();
        if (top.next == top.entries.size()) {
            stack.pop_back();
            continue;
        }
        const DirEntry e = std::move(top.entries[top.next++]);
        const int node = top.node;
        const bool unsure = top.unsure;
        const std::string dir = reg_.path(node);
        const size_t name_at = dir == "/" ? dir.size() : dir.size() + 1;
        all.push_back(Found{name_at, top.wd, path::join(dir, e.name), e.is_dir});
        if (e.is_dir && !enter(node, e.name, true, unsure))
            all.pop_back();  // gone, or moved here: not created
    }
}

// A directory watched that cannot be listed: true when it stays watched
// (what it holds is not known), false when it moved between its watch and its
// listing, and is walked anew where its rename takes it.
bool TreeWatcher::new_listing_failed(int node, int up, std::string_view entry, const std::string &dir,
                                     bool moved_in) {
    const int err = errno;
    warn_unwatchable(dir, err);
    if (!gone_meanwhile(err)) return true;
    unwatch_subtree(node);
    owe_walk(up, entry, moved_in);
    return false;
}

// A watch the kernel hands out again for a directory reached by a walk is one
// it watches already: that directory moved here before the monitor saw it go
// (its moved-from is still to come). Its registration moves with it, and its
// old path is remembered for that moved-from.
bool TreeWatcher::adopt(int wd, int up, std::string_view entry, bool up_unsure) {
    const int known = reg_.node_of(wd);
    if (known == WatchRegistry::none) return false;
    // Reached again inside itself (the walk is beneath it), or where the
    // registry has it already: not a move, and not to be walked twice.
    if (reg_.within(up, known) || reg_.is_at(known, up, entry)) return true;
    // Detached, its moved-from was read already: it did not leave the tree
    // after all, and nothing it queued is still to be dated.
    const bool moved_from_read = places_.detached(known);
    places_.reattach(known);
    const int old_parent = reg_.parent(known);
    std::string old_name = reg_.name(known);
    const std::string was = moved_from_read ? reg_.path(known) : std::string();
    move(known, up, entry);
    // A move the registry refused was repaired by watching the place anew.
    if (!reg_.live(known) || reg_.parent(known) != up || reg_.name(known) != entry) return true;
    if (moved_from_read) {
        // What it held back happened where it was found only after its last
        // move before the walk: after its arrival, too, when it came back
        // from a place unknown.
        uint64_t since = std::max(places_.arrival(), places_.moves().last_move_before_walk(known));
        // Found in a directory that may itself have moved unseen since:
        // everything it queued up to the walk.
        if (up_unsure) since = std::max(since, stream_.horizon());
        places_.returned(known, since, was);
        return true;
    }
    places_.moves().adopted(known, old_parent, std::move(old_name), up_unsure ? stream_.horizon() : 0);
    return true;
}

// A walk owed in a detached directory waits: another walk of this round may
// take that directory back into the tree, and then it is made in the next
// round.
void TreeWatcher::retry_deferred(std::vector<Found> &found) {
    for (int round = 0; round < 2 && !deferred_.empty(); ++round) {
        std::vector<Owed> todo;
        todo.swap(deferred_);
        bool waiting = false;
        for (Owed &d : todo) {
            if (!reg_.live(d.parent) || reg_.child(d.parent, d.name) != WatchRegistry::none) continue;
            if (places_.detached(d.parent)) {
                waiting = true;
                keep_owed(std::move(d));
            } else if (d.moved_in) {
                watch_moved_in(d.parent, d.name);
            } else {
                watch_created(d.parent, d.name, found);
            }
        }
        if (!waiting) return;
    }
}

// A directory a walk did not find where the registry has it: it may have
// been removed or renamed (its notification then voids this), or its parent,
// or one above, may have moved, notified later. Beneath a directory the walk
// watched, too: a move of that one is followed in the registry, with no walk.
void TreeWatcher::owe_walk(int parent, std::string_view name, bool moved_in) {
    if (parent != WatchRegistry::none) keep_owed(Owed{parent, std::string(name), moved_in});
}

// A walk that does not fit is not made: a directory may stay unwatched, so
// the tree is to be watched anew once the monitor has caught up.
void TreeWatcher::keep_owed(Owed owed) {
    if (deferred_.size() < max_deferred) {
        deferred_.push_back(std::move(owed));
        return;
    }
    if (!walks_dropped_)
        fputs("Warning: more directories moved than could be followed; the tree is watched anew\n", stderr);
    walks_dropped_ = true;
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
    if (name.empty()) return;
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
    unwatch_excluded(node);
}

void TreeWatcher::unwatch_excluded(int node) {
    if (!directories_excluded()) return;
    std::vector<int> excluded;
    reg_.for_each_beneath(node, [&](int n) {
        if (!directory_excluded(reg_.path(n).c_str())) return true;
        excluded.push_back(n);
        return false;
    });
    for (const int n : excluded) unwatch_subtree(n);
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
    notice_lost("moved_too_fast", -1, -1, -1, 0, dest.c_str());
    walk_quiet(WatchRegistry::none, dest);
}

bool TreeWatcher::walks_owed() const {
    return std::any_of(deferred_.begin(), deferred_.end(),
                       [&](const Owed &d) { return reg_.live(d.parent) && !places_.detached(d.parent); });
}

bool TreeWatcher::entry_gone(int parent, std::string_view name) {
    if (deferred_.empty()) return false;
    return std::erase_if(deferred_, [&](const Owed &d) { return d.parent == parent && d.name == name; }) != 0;
}

void TreeWatcher::forget_unwatched(int parent, std::string_view name) {
    const int gone = reg_.child(parent, name);
    if (gone != WatchRegistry::none && reg_.wd(gone) < 0) unwatch_subtree(gone);
}

void TreeWatcher::unwatch_subtree(int node, int kernel_removed_wd) {
    reg_.remove_subtree(node, [&](int wd) {
        closes_.forget(wd);
        if (wd == kernel_removed_wd) return;
        // When the kernel removed it already, its removal is still queued
        // behind what it queued before: either way that is not reported.
        stream_.remove_watch(wd);
        removed_.insert(wd);
    });
}

bool TreeWatcher::is_own_noise(const inotify_event &ie, std::string_view name) {
    if (!removed_.empty() && removed_.count(ie.wd) != 0) {
        if (ie.mask & IN_IGNORED) removed_.erase(ie.wd);
        return true;
    }
    if (closes_.empty() || !(ie.mask & IN_CLOSE_NOWRITE) || !(ie.mask & IN_ISDIR)) return false;
    if (closes_.take(ie.wd, name)) return true;
    // A listed directory renamed while it was listed: the kernel names the
    // entry as it is when the listing closes, which may be before the rename
    // is queued. The close then names an entry nothing in the stream has
    // told of yet.
    const int parent = reg_.node_of(ie.wd);
    return !name.empty() && parent != WatchRegistry::none &&
           reg_.child(parent, name) == WatchRegistry::none && closes_.take_any_entry(ie.wd);
}

bool TreeWatcher::closes_while_moving(const inotify_event &ie, std::string_view name, int from_wd,
                                      std::string_view from_name, uint64_t from_at) {
    if (from_wd < 0 || closes_.empty() || name.empty() ||
        (ie.mask & (IN_CLOSE_NOWRITE | IN_ISDIR)) != (IN_CLOSE_NOWRITE | IN_ISDIR))
        return false;
    const int parent = reg_.node_of(ie.wd);
    if (parent == WatchRegistry::none || reg_.child(parent, name) != WatchRegistry::none) return false;
    return closes_.take_listed_before(from_wd, from_name, from_at);
}

void TreeWatcher::attributes_changed(const inotify_event &ie, std::string_view name) {
    const int node = reg_.node_of(ie.wd);
    if (node == WatchRegistry::none) return;
    const int changed = name.empty()           ? node
                        : (ie.mask & IN_ISDIR) ? reg_.child(node, name)
                                               : WatchRegistry::none;
    if (changed != WatchRegistry::none) reg_.forget_owner(changed);
}

void TreeWatcher::reset() {
    places_.new_registry();
    deferred_.clear();
    tree_watched_ = false;
    reg_.clear();
    closes_.clear();
    removed_.clear();
}
