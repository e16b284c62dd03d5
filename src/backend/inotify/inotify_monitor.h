// The inotify monitor: the instance's watches and registry, the translation
// of kernel notifications into events, the pairing of rename halves, and the
// recognition of the monitor's own accesses.
#pragma once

#include <sys/inotify.h>
#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "trawlet.h"
#include "backend/inotify/watch_registry.h"

class InotifyMonitor {
public:
    // fd: the inotify instance, or -1 (notifications can still be fed in,
    // but no watch is added).
    void set_fd(int fd) { fd_ = fd; }
    int fd() const { return fd_; }
    WatchRegistry &registry() { return reg_; }

    // Watches root and every directory beneath it without queueing any
    // notification of its own: each directory is listed before it or its
    // parent is watched.
    void watch_tree(const char *root);

    // Translates one notification into ev (type, file, owner, process).
    // False when it is not to be reported at all.
    bool parseEvent(const FileMonitor *fm, const inotify_event *ie, FileMonitorEvent *ev);

    // Handles one notification: reports what it stands for through cb, in
    // order, keeping a moved-from until its moved-to shows up. position is
    // where the notification stands in the stream read from the kernel.
    void handle(FileMonitor *fm, const inotify_event *ie, FileMonitorCallback cb,
                uint64_t position = UINT64_MAX);
    // True while a moved-from waits for its moved-to.
    bool has_pending() const { return pending_.has_value(); }
    // Reports a waiting moved-from as moved out of the tree.
    void flush_pending(FileMonitor *fm, FileMonitorCallback cb);

    // Handles the backlog when there is one; otherwise reads what the
    // instance has queued (blocking when nothing is) and handles it.
    // Returns the number of bytes handled, or what a failed read returned.
    ssize_t read_batch(FileMonitor *fm, FileMonitorCallback cb);
    bool has_backlog() const { return !backlog_.empty(); }
    // The stream position that reading everything queued now would reach.
    uint64_t horizon() const;

    // Forgets everything: registry, expectations, pending rename.
    void reset();

private:
    struct Entry {
        std::string name;
        bool is_dir;
    };
    // An entry a walk found, to be reported as created: its path, where
    // its name starts in it, and the watch of its directory.
    struct Found {
        size_t name_at;
        int wd;
        std::string path;
        bool is_dir;
    };
    struct PendingMove {
        uint32_t cookie;
        std::string file;
        int node;  // the moved directory's registry node, or none
        FileMonitorEvent ev;
        std::string proc;
    };

    // parseEvent, given the registry node of the notification's watch.
    bool translate(const FileMonitor *fm, const inotify_event *ie, int node, FileMonitorEvent *ev);
    int add_watch(const std::string &path, uint32_t mask);
    // Lists a directory (entry names and whether each is a directory; only
    // the directories when dirs_only).
    static bool list_dir(const std::string &path, std::vector<Entry> &out, bool dirs_only);
    // watch_tree below an existing node (or as a new root when parent is none).
    void walk_quiet(int parent, std::string_view name);
    // Watches a directory created after the start and everything in it; the
    // entries found are appended to found as (path, is_dir).
    void walk_created(int parent, std::string_view name, std::vector<Found> &found);
    // Marks the close of a listing of a directory as the monitor's own: as
    // seen on the watch of dir, of its entry name (or of dir itself when
    // name is empty).
    void expect_close(int dir, std::string_view name);
    // Drops such a close, seen on watch wd.
    bool take_listing_close(int wd, std::string_view name);
    // Moves what the kernel has queued into the backlog: all of it, or only
    // once it is more than a little.
    void spill(bool all);
    static std::string arrival_key(int wd, std::string_view name);
    void unwatch_subtree(int node, int kernel_removed_wd);
    void report_created(FileMonitor *fm, FileMonitorCallback cb, const std::vector<Found> &found);
    // Owner and process of an event whose file is path; dir_node, when
    // known, is the registry node of the file's directory, whose owner is
    // remembered until that directory's attributes change.
    void attribute(const std::string &path, int dir_node, FileMonitorEvent *ev);
    void queue_overflow();

    int fd_ = -1;
    WatchRegistry reg_;
    // Closes of the monitor's own listings, expected per watch: of the
    // watched directory itself, and of its entries.
    struct ListingCloses {
        unsigned own = 0;
        std::vector<std::pair<std::string, unsigned>> children;
    };
    std::unordered_map<int, ListingCloses> marks_;
    // Notifications read during a walk, to be handled before anything newer.
    std::vector<char> backlog_;
    uint64_t backlog_pos_ = 0;         // stream position of its first byte
    uint64_t stream_end_ = 0;          // bytes read from the instance so far
    std::unordered_set<int> removed_;  // watches removed by the monitor, until the kernel confirms
    std::optional<PendingMove> pending_;
    int max_queued_events_ = 65536;
    bool warned_watch_limit_ = false;
    std::string full_;  // the full path of the latest named notification
    std::string file_;  // the reported path of the latest notification
};

// The monitor the inotify backend runs.
InotifyMonitor &inotify_monitor();
