// The records of one batch, read from a fanotify group in one or more reads.
//
// A record names its directory by handle, and the handle is resolved to the
// path the directory has when it is asked: right after the read, which is as
// good as the end of the batch unless a directory was renamed or removed in
// between. When that happens, the record of the rename is queued behind the
// batch. So after the batch's directories are resolved, whatever was queued
// meanwhile is read into the same batch: its renames and removals then date
// the answers like any others of the batch. A rename that happened after an
// answer changes nothing in it (its new name did not exist yet), and one
// before it is taken back. A read that its dating says needs nothing of what
// follows ends the batch: one that asked for no answer and kept no record
// (all of them lay outside the tree), since the batch then holds every
// record queued before the last answer. Otherwise records keep coming under
// load, so the reads stop when the buffer is full; the records of the last
// read, whose directories were resolved after it, are then kept for the next
// batch and resolved again with whatever follows them.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "backend/fanotify/fanotify_record.h"
#include "common/pi_mutex.h"

class RecordBatch {
public:
    enum class Read { records, empty, failed };
    enum class Gathered { batch, retry, failed };
    // Called after each read with the batch's records, those from index from
    // on new; extends is false for the first read of a batch. It may take
    // records out, from index from on, and resolves the directories they name.
    // True when what is queued behind them may still date them (it asked the
    // kernel where a directory is); false ends the batch.
    using Dating = std::function<bool(std::vector<FanRecord> &records, size_t from, bool extends)>;

    // Reads a batch from group and dates it, then reads into it whatever was
    // queued while it was dated, until the dating of a read says it needs
    // nothing more, nothing more is queued or the buffer is full. batch: records() holds
    // it, and the first ready() of them can be handled; retry: a signal
    // interrupted the first read; failed: the read failed, or found nothing.
    Gathered gather(int group, const Dating &date);
    // How many records of the batch can be handled now: all of them, but for
    // those of the latest read when the queue still held records after it.
    size_t ready() const { return keep_latest_ && latest_record_ > 0 ? latest_record_ : records_.size(); }

    // Reads what the group holds after what the batch has: up to first_read
    // bytes in all when the batch begins, the rest of the buffer when it is
    // extended. records: bytes came (the records among them, if any, are
    // last in records()); failed: the read failed (errno says why, EINTR
    // included); empty: no room, or nothing came.
    Read read_more(int group, bool extend);
    // True when the batch can be extended by another read.
    bool room() const { return held_ + min_room <= buffer_size; }

    std::vector<FanRecord> &records() { return records_; }
    // The index of the first record of the latest read.
    size_t latest() const { return latest_record_; }
    // False once a record of a layout this program does not know was read.
    bool known_layout() const { return known_layout_; }

    // Ends the batch: the records past ready() start the next one, and the
    // others are forgotten. keep false: all of them are forgotten.
    void finish(bool keep = true);
    bool empty() const { return held_ == 0; }
    // How many records were read from the group in all (FanRecord::position
    // counts them).
    uint64_t position() const { return read_records_; }
    // Another thread may look at position() while records are read: it does
    // so under lock, which each read and its count then hold too.
    void share_position(PiMutex *lock) { position_lock_ = lock; }
    // The position of the first record not handled yet: of the records kept
    // for the next batch, or of the next one read.
    uint64_t unhandled() const { return held_ == 0 ? read_records_ : latest_position_; }

    // Room for hundreds of records per read: a record with both ends of a
    // rename and the object's own handle stays below 1.2 KiB.
    static constexpr size_t buffer_size = 256 * 1024;
    // A fresh batch reads at most this much, so that what is queued while it
    // is dated has room behind it.
    static constexpr size_t first_read = 224 * 1024;
    // The least room worth a read: a few records.
    static constexpr size_t min_room = 8 * 1024;

private:
    // Takes apart the records among bytes [from, held_), the first of which
    // lies at position.
    void parse(size_t from, uint64_t position);
    // How many records bytes [from, held_) hold.
    uint64_t count_records(size_t from) const;

    alignas(8) unsigned char buf_[buffer_size];
    size_t held_ = 0;         // bytes read into buf_
    size_t latest_byte_ = 0;  // where the latest read began
    size_t latest_record_ = 0;
    uint64_t read_records_ = 0;     // records read from the group in all
    uint64_t latest_position_ = 0;  // of the first record of the latest read
    PiMutex *position_lock_ = nullptr;
    std::vector<FanRecord> records_;
    bool known_layout_ = true;
    bool keep_latest_ = false;
};
