// The monitor's own output files (see OwnOutputs) as inotify notifications
// name them.
//
// inotify names a file only by the watch of its directory and the entry
// name, and it names the open file by the name it was opened under, moved
// along by each rename of it: after a rename the monitor's own writes come
// under the new name; after the deletion they still come under the last
// name, and so would those of a new file made under that name. So where each
// own file is, its place (directory watch, name), is followed in the
// stream's order:
// - Set when it joins the list: from where the open file is now (a start,
//   a rescan), or, for a file a reopen made (O_EXCL: no one else's), from
//   the creation of its name, which comes in the stream after whatever was
//   queued before.
// - Moved by a rename pair of the place: the moved-from takes it away, the
//   moved-to with the same cookie puts it where it went; until then it has
//   none (moved out of the tree, it has none for good). A rename of a directory
//   above it changes nothing: the watch stays the directory's.
// - Unlinked by a deletion of the place, or by another file renamed onto it:
//   the place is then the file's last name. A file made or moved there later
//   occupies the place too: its arrival and its leaving are reported, and
//   while it is there, the rest of what comes there cannot be told from the
//   own file's and is not reported (said once).
// - A closed file (a reopen let go of it) keeps its place until the stream
//   passes the horizon of its close; then the front end forgets it.
// Every notification at a place of an own file, and every step of its
// renames, is the monitor's own: it is not reported, whoever caused it.
//
// The cost per notification: one number compared when the list did not
// change, then the watch against each own file's, a few of them.
#pragma once

#include <sys/inotify.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

class OwnOutputs;

class OwnPlaces {
public:
    struct Place {
        int wd = -1;  // -1: not in the watched tree
        std::string name;
    };
    // Where the file open at fd is now (false: nowhere in the tree), and
    // what the stream's horizon is now.
    struct World {
        std::function<bool(int fd, Place &out)> locate;
        std::function<uint64_t()> horizon;
    };

    OwnPlaces(OwnOutputs &outputs, World world) : outputs_(outputs), world_(std::move(world)) {}

    // True when the notification ie (of entry name), at position in the
    // stream, is of an own output file: it is not to be reported.
    bool claims(const inotify_event &ie, std::string_view name, uint64_t position);
    // The monitor caught up with the kernel at horizon: closed files whose
    // close lies behind are forgotten.
    void caught_up(uint64_t horizon);
    // A new instance (a rescan): every place is taken anew from where the
    // files are now, and closed files are forgotten.
    void relocate();
    void clear();

private:
    struct Own {
        uint64_t id = 0;
        int fd = -1;  // the front end's, while open
        Place place;
        Place awaited;          // a reopen's file: placed by the creation of this
        bool awaiting = false;  //
        bool unlinked = false;  // the place is its last name
        bool occupied = false;  // another file has that name now
        bool warned = false;    // the occupant's events were said to be left out
        uint32_t leaving = 0;   // the cookie of its moved-from, waiting for the moved-to
        uint64_t closed_at = UINT64_MAX;
    };

    void sync();
    // The notification came at o's place. True when it is o's.
    bool at_place(Own &o, const inotify_event &ie);
    bool at_unlinked(Own &o, const inotify_event &ie);
    void forget_closed(uint64_t position);

    OwnOutputs &outputs_;
    World world_;
    std::vector<Own> own_;
    uint64_t version_ = UINT64_MAX;
    bool started_ = false;  // files that join later were made by a reopen
};
