// Directories that a walk found where they are now, before the stream told
// how they got there.
//
// A walk lists what a directory holds now. A directory it finds with a watch
// the monitor set before moved there ahead of the stream: its moved-from is
// still to be read, and what it queued before that move names the place it
// had then. Each such find is an adoption: the registry holds the directory
// where the walk found it, and the adoption remembers where it was, until
// its moved-from is read. Paths of notifications read meanwhile are dated
// through every adoption above them, nearest first.
//
// Each move of a watched directory ends with its own IN_MOVE_SELF, queued by
// fsnotify_move after the moved-from and moved-to that tell the move where
// the parents are watched, and after the IN_ATTRIB of an entry the move
// replaced (on 6.18, `mv A B` over an empty watched B queues IN_MOVED_FROM,
// IN_MOVED_TO, IN_ATTRIB|IN_ISDIR on B, then IN_MOVE_SELF of A). Other
// processes' notifications may come between. A move within a directory the
// monitor did not watch yet is told by its IN_MOVE_SELF alone: what the
// directory queued before it happened at a place unknown. An IN_MOVE_SELF is
// taken as told by its rename when the last notification before it, IN_ATTRIB
// of a directory itself and fillers aside, is a directory's moved-from or
// moved-to (after_dir_move). Such unseen moves are counted, in what was read
// and queued up to the walk, before anything after the walk is handled. They
// are counted down as they are handled, and until then the directory's
// notifications are marked.
//
// Bounded: an adoption, an unseen move or a last move that does not fit is
// not kept, and until the monitor has caught up every notification dated
// here is marked as of a place unknown (history_full.h).
#pragma once

#include <sys/inotify.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "backend/inotify/notification_stream.h"
#include "backend/inotify/watch_registry.h"

class MovesAhead {
public:
    // True when the directory node is detached (it seemed to leave the tree).
    using IsDetached = std::function<bool(int node)>;

    MovesAhead(const WatchRegistry &reg, NotificationStream &stream) : reg_(reg), stream_(stream) {}

    // A walk found node where the registry has it now: until just now it was
    // the entry old_name of old_parent, and its moved-from is still to come.
    // unsure_until: the walk found it in a directory that may have moved
    // unseen, and what it queues after its moved-from and before this
    // position happened at a place unknown; 0 when it did not.
    void adopted(int node, int old_parent, std::string old_name, uint64_t unsure_until = 0);
    // The directory adopted from name in parent, whose moved-from is read
    // now; none when there is none, or when it moved again since. Its
    // adoption's unsure_until, into unsure_until.
    int take(int parent, std::string_view name, uint64_t &unsure_until);
    // A directory taken back by take moved on to name in parent, not yet
    // where the walk found it: it is adopted from there now.
    void on_its_way(int node, int parent, std::string_view name);
    // For a notification of node's directory: full (and file, when it shows
    // the same path) becomes the path of the time it was queued. True when
    // that place is unknown: a directory on the way had left for a place not
    // known (yet).
    bool date_path(int node, std::string &full, std::string *file, const IsDetached &detached) const;
    // Every move a walk got ahead of has been read (the monitor caught up).
    void drop_adoptions();
    // True when an adoption was not kept since the last catch-up: a
    // directory's moved-from read now may be of one, whose directory is in
    // the tree at a place take cannot give.
    bool adoptions_unkept() const { return unkept_; }

    // Counts the unseen moves of the directories adopted since the last call,
    // among the notifications read from position from on. after_move: what
    // after_dir_move gave for the notifications before the one at from.
    void count_unseen_moves(uint64_t from, bool after_move);
    // The IN_MOVE_SELF of wd at position is handled; after_move: it follows
    // the moved-from or moved-to of a directory.
    void moved_self(int wd, uint64_t position, bool after_move);
    // True while node's directory is adopted and its moved-from still to
    // come: until then it is where its adoption says, beneath the parent it
    // had there (parent_then), not yet beneath the directories a walk found
    // it in, and nothing that happens to it after that moved-from dates
    // what it queues now.
    bool awaits_moved_from(int node) const { return awaited(node) != nullptr; }
    // The parent node's directory had at the notification being handled
    // (none when that is gone).
    int parent_then(int node) const;
    // True while an unseen move of the directory that watch wd's lies in is
    // still to be handled.
    bool before_unseen_move(int wd) const;
    // The notification at position is handled now (the stream's end, between
    // batches): walks look at what was read after it.
    void set_handling(uint64_t position) { handling_ = position; }
    uint64_t handling() const { return handling_; }
    // The position of node's last move before a walk that finds it now: of
    // its IN_MOVE_SELF handled last, or of one read and still to be handled,
    // up to the stream's horizon; 0 for none.
    uint64_t last_move_before_walk(int node);

    // True for the moved-from or moved-to of a directory.
    static bool is_dir_move(uint32_t mask) {
        return (mask & IN_ISDIR) && (mask & (IN_MOVED_FROM | IN_MOVED_TO));
    }
    // Whether an IN_MOVE_SELF right after ie is told by its rename: after was
    // the answer before ie. A directory's moved-from or moved-to says yes;
    // the IN_ATTRIB of a directory itself (the entry a rename replaced, which
    // fsnotify_move notifies before IN_MOVE_SELF) and a filler keep the
    // answer; anything else says no.
    static bool after_dir_move(bool after, const inotify_event &ie) {
        if (is_dir_move(ie.mask)) return true;
        const bool keeps =
            (ie.mask == 0 && ie.wd == -1) || (ie.mask == (IN_ATTRIB | IN_ISDIR) && ie.len == 0);
        return after && keeps;
    }
    // Forgets everything: the registry's nodes are not those any more.
    void clear();

private:
    struct Adopted {
        int node;
        std::string path;  // where the walk found it
        int old_parent;    // where it was before, as the registry had it
        std::string old_name;
        uint64_t unsure_until = 0;
        uint64_t horizon = 0;  // the stream's when the walk found it
    };
    struct Ahead {
        int node;
        uint64_t horizon;      // the stream's when the walk reached it
        bool counted = false;  // its unseen moves were counted
        size_t unseen = 0;     // still to be handled
    };

    // After the move of node being handled, up to horizon: the position of
    // its last IN_MOVE_SELF once a moved-to with no moved-from (from a place
    // not watched) brought it to a place the registry never had, where it
    // stays unknown until the place the walk found it; 0 for none.
    uint64_t last_half_told_move(int node, uint64_t horizon) const;
    // The adoption of node whose moved-from is still to come, or null.
    const Adopted *awaited(int node) const;
    // The adoption of node, or of the nearest directory above it that has
    // one; null when none has.
    const Adopted *adopted_above(int node) const;
    // The path of node as the notifications read now name it: before every
    // move a walk got ahead of, of node and of the directories above it.
    // True when a place on the way is unknown. depth bounds the recursion.
    bool path_before(int node, std::string &out, size_t depth, const IsDetached &detached) const;

    const WatchRegistry &reg_;
    NotificationStream &stream_;
    std::vector<Adopted> adopted_;
    std::vector<Ahead> ahead_;
    // The position of each directory's latest IN_MOVE_SELF handled.
    std::unordered_map<int, uint64_t> self_moved_;
    uint64_t handling_ = 0;
    // Something did not fit: nothing is dated for sure until caught up.
    bool full_ = false;
    bool unkept_ = false;  // an adoption was not kept, until the catch-up
    static constexpr size_t max_entries = 4096;
};
