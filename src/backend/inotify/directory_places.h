// Where each directory of the watched tree was at a stream position, and
// whether that is known: the one question the tree wing's dating answers.
//
// The model. A notification names its directory by watch only (no path): its
// path is the one its directory had at the notification's position in the
// stream (docs/DESIGN.md, I6). The registry holds every directory at its
// place of now, as far as the monitor has read; what moved it since a
// position undoes that for a notification read late:
//
//   adoptions   a walk found a directory ahead of its moved-from; until
//               that moved-from is read, it was at its old place (I1);
//   unseen      a move told by IN_MOVE_SELF alone is still to be read:
//               before it, the place is unknown (I3);
//   returns     a detached directory found again: what it queued before it
//               arrived where it was found happened at a place unknown;
//   renames     the directory renames followed while records were held
//               back: undone, latest first, on a record released late.
//
// A directory whose moved-from came alone, while a walk could still find
// it in the tree, has *left* for now: detached (its watches kept), its
// records *held back*. Settling decides each that left: found again by a
// walk (it returned: what it held is released, dated by the renames), or,
// once the monitor has caught up, lost (what it held is told at its last
// known path, marked). A directory beneath one found again that left it
// before its arrival there (removed, or moved off) never was beneath the
// found place: what it queued before it left is told, marked, at the place
// it had before the one found again went away. Every history here is bounded (history_full.h): what
// can no longer be dated is marked.
//
// Inputs: the moves the monitor follows (renamed), the lone moved-froms
// (left), the records of detached directories (hold), the walks' findings
// (through the tree watcher: adoptions, returns), and the catch-up (settle
// with final). It never calls the sink: settling tells what it decides to a
// Teller, which only collects.
//
// It owns which directories are detached and when those found again
// arrived, and the adoptions and unseen moves (MovesAhead, a part of it).
#pragma once

#include <sys/inotify.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "backend/inotify/held_back.h"
#include "backend/inotify/moves_ahead.h"
#include "backend/inotify/notification_stream.h"
#include "backend/inotify/rename_log.h"
#include "backend/inotify/rename_pairer.h"
#include "backend/inotify/watch_registry.h"

class DirectoryPlaces {
public:
    // What settling decides, told to the monitor, which collects it (events
    // to its outbox, records to its replay queue) and calls nothing back.
    class Teller {
    public:
        virtual ~Teller() = default;
        // h's directory is back at now: told as moved in (when its leaving
        // was told) or as renamed, unless say is false.
        virtual void returned(const RenamePairer::Held &h, const std::string &now, bool say) = 0;
        // h's directory never came back; its moved-out is to be told unless
        // it was already.
        virtual void lost(const RenamePairer::Held &h) = 0;
        // A record held back of a directory back in the tree, to be stepped
        // in stream order; marked: queued before it arrived where found.
        virtual void release(const HeldBack::Record &r, bool marked) = 0;
        // A record held back of a lost directory: told at its last known
        // path, marked.
        virtual void unknown_place(const inotify_event *ie) = 0;
        // The lost directory node is to be unwatched, with all beneath it.
        virtual void unwatch(int node) = 0;
    };

    // reg is the tree watcher's; stream the instance's.
    DirectoryPlaces(WatchRegistry &reg, NotificationStream &stream)
        : reg_(reg), stream_(stream), moves_(reg, stream) {}

    // What walks found ahead of the stream: adoptions and unseen moves.
    MovesAhead &moves() { return moves_; }

    // The question: full (and file, when given: the same path as the
    // report shows it) is the path of now of node's directory, for the
    // notification of watch wd at position; it becomes the path of then.
    // marked: known already to be of a place unknown; named: the
    // notification names an entry (only then can its place be unknown).
    // True when the place is known.
    bool date(int wd, int node, uint64_t position, bool marked, bool named, std::string &full,
              std::string *file) const;

    // A directory that left the tree, or seems to: it keeps its watches as
    // a registry root of its own, and its notifications are held back,
    // until a walk that reaches it takes it back (reattach) or the
    // monitor has caught up (settle).
    // path: where it was when it left (the moved-from's path, dated): the
    // registry may have its parent elsewhere by now, found ahead of a move
    // it made after.
    void detach(int node, const std::string &path);
    // True when node lies in a detached directory.
    bool detached(int node) const;
    // A walk reached the detached directory node: it is in the tree again.
    void reattach(int node) { detached_.erase(node); }
    // A walk found the detached directory node again; what it queued before
    // position (held back, or still to be read) happened elsewhere. 0: none.
    // was: its path while detached, the place it had before it left.
    void returned(int node, uint64_t position, const std::string &was);
    // While walks are made for a directory that arrived from a place
    // unknown, at stream position at (0 for none): a detached directory they
    // find was elsewhere, unknown, before that.
    void set_arrival(uint64_t at) { arrival_ = at; }
    uint64_t arrival() const { return arrival_; }
    // What node queues before position happened at a place unknown, as for
    // a directory found again; was: its path before the move whose
    // moved-from is read now.
    void unsure_until(int node, uint64_t position, const std::string &was);

    // Records of directories that left, until they are settled.
    bool holds(int wd) const { return !detached_.empty() && detached(reg_.node_of(wd)); }
    // False when it does not fit: it cannot be dated, and is to be told now,
    // marked, or counted as lost (held_lost); said once (history_full.h).
    bool hold(const inotify_event *ie, uint64_t position);
    void held_lost() { held_.lost(); }
    bool holding() const { return !held_.empty(); }

    // The directory at from was renamed to to by the rename at position;
    // waiting: records wait elsewhere to be dated (released, not stepped).
    void renamed(uint64_t position, const std::string &from, const std::string &to, bool waiting);

    // A directory's moved-to came alone, with cookie: told as moved in to
    // name in parent. Its moved-from may yet come, held back in a
    // directory that seemed to leave (its half is told then: nothing more
    // is, but the directory it names is the one that moved there).
    void moved_in(uint32_t cookie, int parent, std::string_view name);
    // Where the lone moved-to of cookie put its directory; false when none
    // is known (each is taken once).
    bool take_moved_in(uint32_t cookie, int &parent, std::string &name);

    // A directory whose moved-from came alone: it left, for now.
    void left(RenamePairer::Held h) { left_.push_back(std::move(h)); }
    bool any_left() const { return !left_.empty(); }
    // Decides what can be decided of the directories that left: those back
    // in the tree returned; once caught up (final), the others are lost and
    // unwatched. told: a directory whose return was told already (by its
    // moved-to); waiting: as for renamed. What they held is released, or
    // told as of a place unknown.
    void settle(Teller &teller, bool final, int told, bool waiting);
    // Every released record was stepped: once nothing is held back any
    // more, what dated them goes.
    void released_done();
    // The monitor caught up: no moved-from still held back can come.
    void caught_up();

    // For a marked record of node's directory at position: full (and file,
    // when it shows the same path) becomes the place it had before a
    // directory above it went away, when it left that one before a walk
    // found it again.
    void place_before_away(int node, uint64_t position, std::string &full, std::string *file) const;

    // A new instance: positions start again.
    void new_instance() { renames_.clear(); }
    // The registry was built anew: its nodes are not those any more.
    void new_registry();
    void clear();

private:
    // A detached directory found again: top, at was before it left, arrived
    // where it was found at arrival.
    struct Away {
        int top;
        std::string was;
        uint64_t arrival;
    };
    void release_held(Teller &teller, const std::vector<int> &gone);
    // The detached directory watch wd's lies in, or none.
    int detached_top(int wd) const;
    // The latest arrival position of the returned directories watch wd's
    // lies in, 0 for none.
    uint64_t arrived_at(int wd) const;
    // Keeps the directories beneath a.top, a directory found again, that
    // left it before its arrival (their removal or move, told by them or by
    // their parent, comes before it), with the place each had while a.top
    // was at a.was: looked for among the records held back (held), or among
    // those read and not yet handled.
    void note_left_while_away(const Away &a, bool held);
    // The directory ie tells to leave its place, or none.
    int leaving(const inotify_event *ie) const;

    WatchRegistry &reg_;
    NotificationStream &stream_;
    MovesAhead moves_;
    std::unordered_set<int> detached_;  // detached directories, each now a registry root
    uint64_t arrival_ = 0;
    // Detached directories found again, by node: what they queued before
    // this position (held back, or still to be read) happened elsewhere.
    std::unordered_map<int, uint64_t> returned_;
    // Directories that left one away (moved off, or removed) before a walk
    // found that one again, by node: they were never beneath the place it
    // was found, and what they queued before they left (until) is told at
    // the place they had before it went away (path). At most one a
    // directory of the registry.
    struct LeftWhileAway {
        std::string path;
        uint64_t until = 0;
    };
    std::unordered_map<int, LeftWhileAway> left_while_away_;
    // The directories found again whose records not held back are still to
    // be looked through for those that left them (at the next settle, once
    // the walk that found them has ended).
    std::vector<Away> away_;
    // Directories whose moved-from came without its moved-to, until it is
    // known whether they left the tree.
    std::vector<RenamePairer::Held> left_;
    // What happened in them meanwhile.
    HeldBack held_;
    bool held_full_ = false;  // told that held_ is full, until it is empty
    // The renames followed while something is held back.
    RenameLog renames_;
    bool released_ = false;  // records held back were released since the last released_done
    // The lone moved-tos of directories, by cookie, until the catch-up.
    struct MovedIn {
        int parent;
        std::string name;
    };
    std::unordered_map<uint32_t, MovedIn> moved_in_;
    static constexpr size_t max_moved_in = 4096;
};
