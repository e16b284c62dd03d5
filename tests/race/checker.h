// The checks of one run: the report of the monitor against the log of what
// the workload did.
//
// Existence. A path on a report line read when operations 1..c were done,
// and after the report of the sync marker made by operation s (0 before the
// first one), must have been in the tree at some time in [s, c]: the monitor
// handles the kernel's records in order, so nothing reported after the
// marker comes from before it, and nothing read after operation c comes
// from after it. The paths of a line with unknown_member are accepted
// wherever they lie in the tree.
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

#include "json_line.h"
#include "workload.h"

namespace race {

// The member of a line whose place the monitor could not tell ("place_known":
// false). Its paths are accepted where the tree held anything.
inline constexpr const char *unknown_member = "place_known";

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
};

std::vector<Fault> check(const Observation &obs);

}  // namespace race
