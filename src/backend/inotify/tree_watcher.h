// The watched tree: one inotify watch on every directory, and the registry
// that names the directory behind each watch. It puts trees under watch (at
// start, and for directories created or moved in later), follows moves of
// watched directories, and takes watches down when their directories leave.
//
// Its walks list directories, and each listing makes the kernel queue
// notifications of its own; the watcher knows which of them to drop.
#pragma once

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <csignal>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "backend/inotify/dir_listing.h"
#include "backend/inotify/expected_closes.h"
#include "backend/inotify/notification_stream.h"
#include "backend/inotify/watch_registry.h"
#include "common/fd.h"

class DirectoryPlaces;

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

    // places: which directories are detached, and when those found again
    // arrived (a walk that reaches one takes it back); only kept here.
    TreeWatcher(NotificationStream &stream, DirectoryPlaces &places) : stream_(stream), places_(places) {}

    WatchRegistry &registry() { return reg_; }
    const WatchRegistry &registry() const { return reg_; }

    // Watches root and every directory beneath it without queueing any
    // notification of its own; a root that is not a directory is watched
    // itself. Returns 0, or the errno of the failure to watch the root:
    // directories beneath it that cannot be watched are only warned about.
    // Stops early once *running is 0.
    int watch_tree(const char *root, const volatile sig_atomic_t *running = nullptr);
    // The root's node, or none.
    int root_node() const { return root_wd_ < 0 ? WatchRegistry::none : reg_.node_of(root_wd_); }
    // True when wd is the root's watch.
    bool is_root(int wd) const { return wd >= 0 && wd == root_wd_; }
    int root_wd() const { return root_wd_; }
    // The root's watch when the root is a file, else -1.
    int root_file_wd() const { return root_is_file_ ? root_wd_ : -1; }
    // Watches a directory that arrived in parent (moved in) under name, with
    // everything beneath it. It is walked as a new one is, watch first: it
    // may hold directories watched already (moved there before the monitor
    // read their moves), whose watches a listing would otherwise make noise
    // on, and whose registrations move with them.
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

    // True when a walk listed a new directory after stream position at.
    bool listed_since(uint64_t at) const { return at != UINT64_MAX && last_listed_at_ > at; }
    // Retries the walks of directories (created, or moved in) that were
    // gone from where the registry had them: their parents may have moved
    // since (notified later). What a walk of a created one finds is
    // appended to found.
    void retry_deferred(std::vector<Found> &found);
    void drop_deferred() { deferred_.clear(); }
    // True (once) when a walk owed could not be kept: the tree is to be
    // watched anew.
    bool take_walks_dropped() { return std::exchange(walks_dropped_, false); }
    // True while a walk of a directory waits to be retried, in a directory
    // still in the tree.
    bool walks_owed() const;
    // name left parent (deleted, or moved away): a walk owed to it is void.
    // True when there was one.
    bool entry_gone(int parent, std::string_view name);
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
    // True (and one expectation fewer) when ie closes, under a name the
    // registry does not know, a listing of the directory from_name on
    // from_wd that began before its moved-from at from_at, which waits for
    // its moved-to.
    bool closes_while_moving(const inotify_event &ie, std::string_view name, int from_wd,
                             std::string_view from_name, uint64_t from_at);
    // True (and one expectation fewer) when ie closes a listing expected
    // on its watch under its name.
    bool closes_listing(const inotify_event &ie, std::string_view name) {
        return (ie.mask & (IN_CLOSE_NOWRITE | IN_ISDIR)) == (IN_CLOSE_NOWRITE | IN_ISDIR) &&
               closes_.take(ie.wd, name);
    }
    // True while the monitor's removal of wd awaits the kernel's
    // confirmation.
    bool removed(int wd) const { return removed_.count(wd) != 0; }
    // The directory's attributes changed: its owner may have too.
    void attributes_changed(const inotify_event &ie, std::string_view name);
    // Notifications were lost: expected listing closes may never come.
    void notifications_lost() { closes_.clear(); }
    // The directory name on watch wd moved to to_name on to_wd (-1: out of
    // the tree) by a rename at stream position at: a listing of it still
    // under way closes it there.
    void entry_moved(int wd, std::string_view name, uint64_t at, int to_wd, std::string_view to_name) {
        closes_.moved(wd, name, at, to_wd, to_name);
    }

    // The paths of all registered directories.
    std::unordered_set<std::string> directory_paths() const;
    // The number of registered directories that have a watch.
    size_t watched() const;
    // Watches the trees watched now anew through fresh, a new instance that is
    // to replace the watcher's stream right after: the registry is rebuilt
    // from a quiet walk, and whatever was expected of the old instance is
    // forgotten. The directories the walk finds whose paths are not in known
    // are appended to created with their entries, parents first.
    void rewatch(NotificationStream &fresh, const std::unordered_set<std::string> &known,
                 std::vector<Found> &created);

    // Forgets every directory and expectation (the watches go with the
    // instance).
    void reset();

private:
    // What a rescan's walk reports: the directories whose paths are not
    // known, and their entries.
    struct Rescan {
        const std::unordered_set<std::string> &known;
        std::vector<Found> &created;
    };

    // Where a walk enters a directory: the entry name in up, whose listing
    // the walk holds at dir, or AT_FDCWD when it holds none (the directory
    // is then reached by its path).
    struct QuietPlace {
        int dir;
        int up;
        std::string_view name;
    };
    // How many listings a quiet walk holds open at most, one for each level.
    static size_t max_held_listings();
    // A directory on the quiet walk's stack.
    struct QuietFrame {
        int node;
        UniqueFd listing;  // held while its subdirectories are entered from it
        std::vector<std::string> subdirs;
        timespec listed_at;  // when the listing began (or the stat that stood for it)
        size_t next = 0;
        bool leaf = false;  // not listed: its stat showed no subdirectory
        // Its filesystem, as its stat told or as its parent's was (guessed
        // so when it was not asked): whether its subdirectories are worth
        // asking about.
        dev_t dev = 0;
        bool dev_known = false;
    };

    int add_watch(const std::string &path, bool directory = true);
    // Says that the directory at dir cannot be watched or listed, for err.
    static void warn_unwatchable(const std::string &dir, int err);
    // True when err says that the directory is no longer there to watch.
    static bool gone_meanwhile(int err);
    // Remembers a walk to retry once a directory has moved.
    void owe_walk(int parent, std::string_view name, bool moved_in);
    struct Owed;
    void keep_owed(Owed owed);
    // True when the directory at dir, to be entered from up, is excluded
    // (--exclude), or under -x on a filesystem other than the root's: it is
    // neither watched nor walked. The root the user named always is.
    bool left_out(int up, const std::string &dir) const;
    // The same for the quiet walk, where dir may be left empty when at.dir
    // is a listing and nothing is excluded; st: the stat the walk has of it
    // from there.
    bool left_out(const QuietPlace &at, const std::string &dir, const struct stat *st) const;
    // -x: true when the directory at at (at dir) is on a filesystem other
    // than the root's, which is then said (once per mount point).
    bool on_other_filesystem(const QuietPlace &at, const std::string &dir, const struct stat *asked) const;
    // The quiet walk under way: its stack, and what it reuses.
    struct QuietWalk;
    // Enters the directory entry in up: lists it and pushes it on the stack,
    // or, left out or failing, registers nothing.
    void enter_quiet(QuietWalk &w, int up, std::string_view entry);
    // Lists the directory of f by its path when listing it failed for want of
    // descriptors, after the walk let go of those it holds.
    bool list_by_path(QuietWalk &w, QuietFrame &f, int up, std::string_view entry);
    // Opens and lists the directory of f, entered at at (at dir).
    bool list_entered(QuietFrame &f, const QuietPlace &at, const std::string &dir,
                      std::vector<DirEntry> &entries, const Rescan *rescan);
    // True when st, of a directory, shows it holds no subdirectory, on a
    // filesystem known to count them in its links.
    bool quiet_leaf(const struct stat &st) const;
    // Whether the filesystem dev counts subdirectories in its links: 1, 0,
    // or -1 when not known yet.
    int counting(dev_t dev) const;
    // Learns whether the filesystem of the directory open at dir (asked:
    // its device, as its stat told) counts subdirectories in its links.
    void learn_counting(int dir, dev_t asked);
    // True when the stat of a directory about to be entered from the top of
    // w's stack may tell something: under -x, or on a filesystem that may
    // count its subdirectories.
    bool worth_asking(const QuietWalk &w) const;
    void walk_quiet(int parent, std::string_view name, const Rescan *rescan = nullptr);
    // The path of entry in up (of the root entry itself, without up), into dir.
    void entry_path(int up, std::string_view entry, std::string &dir) const;
    void quiet_listing_failed(int node, bool start_root);
    bool new_listing_failed(int node, int up, std::string_view entry, const std::string &dir, bool moved_in);
    // The start-up walk's root: watched before it is listed, so that nothing
    // made in it meanwhile goes unseen. False when it cannot be watched.
    bool watch_root_first(int node, const std::string &dir);
    void finish_quiet(const QuietFrame &f, int up_listing);
    // A directory the quiet walk has just watched, whose listing began at
    // f.listed_at: when it changed since (or so close to then that its time
    // cannot tell), or, left unlisted, has a subdirectory now, the
    // subdirectories made in it since are walked too. up_listing: the
    // listing of its parent the walk holds, or AT_FDCWD.
    void relist_if_changed(int node, const std::string &dir, const QuietFrame &f, int up_listing);
    // Lists the directory open at fd, at dir, for a quiet walk (entries is
    // scratch): its subdirectories go to subdirs; in a rescan, a directory
    // not known goes to created with its entries.
    static bool list_quiet(int fd, const std::string &dir, std::vector<DirEntry> &entries,
                           std::vector<std::string> &subdirs, const Rescan *rescan);
    // moved_in: a walk owed for it, when it is gone, is of one that moved in.
    void walk_new(int parent, std::string_view name, std::vector<Found> &all, bool moved_in = false);
    void rewatch_refused_move(int node, int new_parent, std::string_view name);
    // A directory moved within the tree: what its new path makes excluded,
    // it or a directory beneath it, is no longer watched.
    void unwatch_excluded(int node);
    // Drops the kernel's creations of what the walk found, and collects the
    // keys of what it reports as moved in.
    void drop_reported_twice(const std::vector<Found> &all, std::unordered_set<std::string> &moved_in);
    static void keep_not_moved_in(std::vector<Found> &all, const std::unordered_set<std::string> &moved_in,
                                  std::vector<Found> &found);
    static std::string arrival_key(int wd, std::string_view name);
    // up_unsure: up is new to the walk, and may have moved unseen before it.
    bool adopt(int wd, int up, std::string_view entry, bool up_unsure);
    // Directories a walk did not find where the registry had them.
    struct Owed {
        int parent;
        std::string name;
        bool moved_in;  // walked as a directory that moved in, not as a new one
    };
    std::vector<Owed> deferred_;
    bool walks_dropped_ = false;   // one did not fit, since the last take_walks_dropped
    uint64_t last_listed_at_ = 0;  // the horizon when a walk of a new directory last listed one
    static constexpr size_t max_deferred = 1024;

    NotificationStream &stream_;
    DirectoryPlaces &places_;
    WatchRegistry reg_;
    ExpectedCloses closes_;
    std::unordered_set<int> removed_;  // watches removed by the monitor, until the kernel confirms
    bool warned_watch_limit_ = false;
    int root_wd_ = -1;
    bool root_is_file_ = false;
    int root_error_ = 0;                              // why the root could not be watched, during watch_tree
    dev_t root_dev_ = 0;                              // the root's filesystem, for -x
    const volatile sig_atomic_t *running_ = nullptr;  // the start-up walk stops once it is 0
    bool tree_watched_ = false;                       // the start-up walk is done
    bool starting_ = false;                           // during the start-up walk (of a new instance too)
    // Of each filesystem the quiet walk opened a directory on: whether it
    // counts subdirectories in a directory's links.
    std::vector<std::pair<dev_t, bool>> counting_;
};
