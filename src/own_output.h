// The files the monitor writes its own report and messages to.
//
// When standard output or error is redirected into the watched tree, or the
// -o file lies in it, every line written touches that file, and so does
// every read of it by a process that tails or ships it. Reporting any of
// that would write further lines without end. So no event of these files is
// reported, whoever causes it.
//
// The model:
// - One entry per own output file: standard output and standard error when
//   they are regular files, the -o file, and each file a reopen of it made.
//   An entry is the open file itself: a descriptor of its own (a duplicate,
//   close-on-exec) and the file's (dev, ino). Names come and go (a rename, a
//   deletion, a rotation); the open file stays what it is, and a backend
//   asks it where it is now (/proc/self/fd, fstat, a file handle).
// - An entry is open while the monitor writes to it. A reopen closes the old
//   file: its entry is closed then (its descriptor too), but stays, for the
//   events it caused before are still queued in the backend's stream. The
//   backend forgets it once its stream has passed the close; at most
//   max_closed closed entries are kept in any case, the oldest going first.
//   So the list holds the open files and a few closed ones, however many
//   reopens come.
// - Each change (an entry added, closed or forgotten) changes the version:
//   a backend compares one number per notification and reads the list anew
//   only when it changed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "common/fd.h"

class OwnOutputs {
public:
    struct File {
        uint64_t id = 0;
        UniqueFd fd;  // the file, open; invalid once closed
        dev_t dev = 0;
        ino_t ino = 0;
        bool report = false;   // the -o file, which is made anew when deleted
        bool created = false;  // the monitor made it (O_EXCL), after the start: a reopen's
    };

    static constexpr size_t max_closed = 8;

    // Adds the file open at fd (not taken) when it is a regular file.
    // Returns its id, or 0 when it is none (a terminal, a pipe). report: the
    // -o file; created: the open made it.
    uint64_t add(int fd, bool report = false, bool created = false);
    // The monitor writes to the file no more.
    void close(uint64_t id);
    // A backend's stream holds no event of the closed file id any more.
    void forget(uint64_t id);
    // The entry id, or null when there is none.
    const File *find(uint64_t id) const;

    const std::vector<File> &files() const { return files_; }
    uint64_t version() const { return version_; }
    // A backend saw a name of an own file go (deleted, renamed over): the
    // front end checks before the next record whether the -o file is left
    // without a link.
    void suspect_deletion() { suspected_ = true; }
    bool take_suspicion() { return std::exchange(suspected_, false); }
    // Forgets everything (tests).
    void clear();

private:
    std::vector<File> files_;
    uint64_t next_id_ = 1;
    uint64_t version_ = 0;
    bool suspected_ = false;
};

// The run's own output files.
OwnOutputs &own_outputs();

// True when the file dev/ino is one of the run's own output files, open or
// let go of: the backup step never replaces one.
bool own_output_holds(dev_t dev, ino_t ino);
