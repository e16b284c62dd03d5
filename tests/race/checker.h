// The checks of one run: the report of the monitor against the log of what
// the workload did.
//
// Marks. A line is marked when the monitor says it cannot tell where the
// event happened: its JSON object has "place_known": false (a path that
// ends in " (unknown)" is a name like any other). A mark is owed to the monitor only where the
// workload's log shows that no monitor could have placed the event: it lay,
// at the time it happened, beneath a directory that was adrift then.
//
//   An unseen move is a rename of a directory X, at time m, that the
//   monitor could not pair: one of the two directories it left and entered
//   was not watched for sure at m. A directory is watched for sure when it
//   is in the tree (not out/) and came into it (was made, or moved in)
//   before the last sync before m; one newer may not have been listed yet.
//   A rename between two such directories queues a pair of notifications
//   (moved from, moved to, with one cookie) in order with everything else,
//   and tells which directory went where: it is seen. Any other leaves X's
//   new place to a listing that finds it (if it is still there): out of
//   the tree, into a directory not listed yet, out of one into the tree, or
//   back from out/, where the monitor is only told that a directory came.
//   The fanotify backend marks the whole filesystem and reads every rename
//   on it: no move is unseen there.
//   X is adrift from an unseen move of it at m until its next seen move, or
//   the first sync after m, whichever comes first: by the time a sync
//   marker is reported, the monitor has handled the creation or arrival of
//   every directory that was new at m, and has listed it, finding X or
//   watching where X went next.
//   An event at time t of entry E lay beneath X when X was a directory that
//   held E (E excluded) at t: for a removal or the old side of a rename,
//   the tree just before the operation t; otherwise just after.
//
// The line stands for an event of the entry its path names (names are
// unique: every base name of the log is made once, and only moves out and
// back keep it): an operation on that entry that makes such a report (a
// write: its creation or an append; a creation: the start of one of its
// lives in the tree; a removal: the end of one; a rename: either), done
// before the line was read. Held-back events come late, after later syncs,
// so any such operation before the read is a candidate, and the mark is
// owed when one of them lay beneath a directory adrift at its time. A mark
// owed by none is a needless mark: the place could be told, and the line
// hides it. A needless mark is a fault only under Observation::strict_marks;
// otherwise it is counted and listed, as are all marked lines (the rate of
// marks).
//
// Existence. A path on a report line read when operations 1..c were done,
// and after the report of the sync marker made by operation s (0 before the
// first one), must have been in the tree at some time in [s, c]: the monitor
// handles the kernel's records in order, so nothing reported after the
// marker comes from before it, and nothing read after operation c comes
// from after it. A path that never was in the tree (a phantom: repeated
// components such as d1/m2/m3/m2/m3 are one) fails. A marked path is the
// last place known of the event's directory with the entry's name: only its
// directory must have been in the tree, at some time up to c.
//
// Confinement. No path outside root/, none under outside/ (the directory
// that symbolic links in the tree point to) and none beneath a symbolic link.
//
// Writes. A write counts when its file's directory came into the tree (was
// created, or moved in from outside) before a sync marker that was reported
// before the write: by then the monitor had handled its arrival. Every
// counted write must be reported as FSE_CONTENT_MODIFIED under the path the
// file had when it was written. Where the kernel merges identical queued
// records (fanotify), one report stands for the writes it can merge: those
// of one file, under one name in one directory, between two syncs. A record
// names its directory by handle, so a write made after that directory was
// renamed joins a record queued before, and is reported under the path the
// file had then.
// A write missing under its path is told apart from one not reported at
// all when another path of the same file has more writes reported than
// were done under it. A report of the file's name at a place marked unknown
// stands for a write missing under its path: the monitor said it could not
// tell where it happened.
//
// Listings. The workload opens files only to write them, and never a
// directory: an FSE_CLOSE (of something opened for reading), or an FSE_OPEN
// of what was only a directory then, is the monitor's own listing reported.
// A line that names another process than the workload's (fanotify does) is
// that process's own access, not a listing.
//
// Rest. After the workload a marker is made in every directory of the tree;
// each must be reported as FSE_CREATE_FILE under its path.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "json_reader.h"
#include "workload.h"

namespace race {

using tst::JsonObject;
using tst::parse_json_line;

// The member of a line whose place the monitor could not tell. Its paths are
// accepted where the tree held anything.
inline constexpr const char *place_member = "place_known";

struct Received {
    std::string line;
    int time;  // operations done when it was read
    std::optional<JsonObject> json;
};

struct SyncPoint {
    int time;     // the operation that made the marker
    size_t line;  // the index of the line that reported it
};

struct CountedWrite {
    std::string path;
    int time;
    int window;      // the syncs seen before it
    int id = 0;      // the file's (Entry::id)
    int dir_id = 0;  // its directory's, at that time
};

struct Fault {
    std::string kind;
    std::string detail;
};

// Kinds of fault, for grouping.
namespace fault {
inline constexpr const char *bad_line = "bad-line";
inline constexpr const char *raw_name = "raw-name";
inline constexpr const char *phantom = "phantom-path";
// A marked path whose directory was never in the tree: not a place the
// monitor ever knew.
inline constexpr const char *marked_phantom = "marked-phantom-path";
// A marked line that no unseen move explains (see Marks).
inline constexpr const char *needless_mark = "needless-mark";
inline constexpr const char *stale = "stale-path";
inline constexpr const char *wrong_kind = "wrong-kind";
inline constexpr const char *followed_link = "followed-link";
inline constexpr const char *outside_dir = "outside-dir-reported";
inline constexpr const char *moved_out_dest = "moved-out-destination-reported";
inline constexpr const char *outside_tree = "outside-tree";
inline constexpr const char *own_listing = "own-listing-reported";
inline constexpr const char *missed_write = "missed-write";
// Not under its path then, but under another path the file had.
inline constexpr const char *write_misplaced = "write-under-other-path";
inline constexpr const char *unwatched_dir = "unwatched-dir";
inline constexpr const char *marker_misplaced = "marker-misplaced";
inline constexpr const char *watch_count = "watch-count";
inline constexpr const char *sync_lost = "sync-lost";
inline constexpr const char *hang_busy = "hang-busy";
inline constexpr const char *ended_early = "ended-early";
inline constexpr const char *sigint = "sigint";
inline constexpr const char *resources = "resources";
inline constexpr const char *harness = "harness";
// Appended to the kind of a fault of a line that names another process than
// the workload's: another monitor or tracer on the machine (its accesses are
// in no log, and reading a directory by handle can make the kernel read its
// parent), such as the fanotify monitors of seeds run in parallel.
inline constexpr const char *by_another_process = "-by-another-process";
// Something else took what the monitor needs (another test lowered the
// inotify watch limit for a while): the run proves nothing.
inline constexpr const char *environment = "environment";
}  // namespace fault

struct Observation {
    std::string base;  // the absolute path of the run's base directory
    const std::map<std::string, std::vector<Life>> *history = nullptr;
    std::vector<Received> lines;
    std::vector<SyncPoint> syncs;
    std::vector<CountedWrite> writes;
    std::map<std::string, size_t> writes_done;  // by path, counted or not
    std::vector<std::string> markers;           // made at rest, relative
    bool merges = false;                        // the kernel merges identical queued records
    long workload_pid = 0;                      // the process that does the workload
    // Every operation done, setup included (time 0), in order.
    std::vector<Logged> log;
    bool sees_every_move = false;  // fanotify: no move is unseen
    bool strict_marks = false;     // a needless mark is a fault
};

struct Verdict {
    std::vector<Fault> faults;
    size_t events = 0;            // lines that are event objects
    size_t marked = 0;            // of them, marked
    std::vector<Fault> needless;  // the needless marks (also in faults when strict)
};

Verdict judge(const Observation &obs);
// judge(obs).faults
std::vector<Fault> check(const Observation &obs);

}  // namespace race
