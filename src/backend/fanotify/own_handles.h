// The monitor's own output files (see OwnOutputs) as fanotify records name
// them.
//
// Each record carries the handle of the object it concerns and the id of its
// filesystem. Each own output file's handle is taken once, from its open
// file, when the file joins the list; every record whose object is that file
// is dropped, whoever caused it and whatever the file's name is by then (a
// read by a process that tails the log, a rename by a rotation, the
// deletion). A closed file (a reopen let go of it) is still known until the
// monitor's own close of it comes in the stream: what was queued of it
// before came first. The front end's cap on closed files bounds the rest (a
// close the mask does not ask for, or that was lost in an overflow).
//
// The cost per record: one number compared when nothing changed in the
// list, then the record's handle against each own file's, a few bytes each.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "backend/fanotify/fanotify_record.h"

class OwnOutputs;

class OwnHandles {
public:
    explicit OwnHandles(OwnOutputs &outputs) : outputs_(outputs) {}

    // True when r concerns one of the monitor's own output files: it is not
    // to be reported. self: the monitor's pid.
    bool claims(const FanRecord &r, int32_t self);
    // Forgets what was taken from the list: it is read anew at the next
    // record.
    void clear();

private:
    struct Own {
        uint64_t id = 0;
        uint64_t fsid = 0;
        std::string key;  // as handle_key lays it out
        bool open = true;
    };
    // Reads the list anew after a change.
    void sync();

    OwnOutputs &outputs_;
    std::vector<Own> own_;
    uint64_t version_ = UINT64_MAX;
};
