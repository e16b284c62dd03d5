#include "backend/fanotify/record_batch.h"

#include <sys/fanotify.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// True when records wait in the queue of group.
bool queued(int group) {
    int bytes = 0;
    return ioctl(group, FIONREAD, &bytes) == 0 && bytes > 0;
}

}  // namespace

RecordBatch::Gathered RecordBatch::gather(int group, const Dating &date) {
    keep_latest_ = false;
    const Read first = read_more(group, false);
    if (first == Read::failed && errno != EINTR) return Gathered::failed;
    // Records kept from the batch before are dated again with the rest.
    if (first != Read::records && empty()) return first == Read::failed ? Gathered::retry : Gathered::failed;
    // A writer elsewhere on the filesystem keeps the queue from ever running
    // dry: only a read whose dating needs what follows is followed by another.
    bool asked = date(records_, 0, false);
    while (asked && queued(group)) {
        if (!room() || read_more(group, true) != Read::records) {
            keep_latest_ = true;
            break;
        }
        asked = date(records_, latest_record_, true);
    }
    return Gathered::batch;
}

RecordBatch::Read RecordBatch::read_more(int group, bool extend) {
    const size_t limit = extend ? buffer_size : first_read;
    if (held_ + min_room > limit) return Read::empty;
    std::unique_lock<PiMutex> lock;
    if (position_lock_ != nullptr) lock = std::unique_lock<PiMutex>(*position_lock_);
    const ssize_t n = read(group, buf_ + held_, limit - held_);
    if (n < 0) return Read::failed;
    if (n == 0) return Read::empty;
    latest_byte_ = held_;
    latest_record_ = records_.size();
    held_ += static_cast<size_t>(n);
    latest_position_ = read_records_;
    read_records_ += count_records(latest_byte_);
    if (lock.owns_lock()) lock.unlock();
    parse(latest_byte_, latest_position_);
    return Read::records;
}

uint64_t RecordBatch::count_records(size_t from) const {
    uint64_t count = 0;
    for (size_t off = from; held_ - off >= FAN_EVENT_METADATA_LEN; ++count) {
        fanotify_event_metadata md{};
        memcpy(&md, buf_ + off, sizeof md);
        if (md.event_len < FAN_EVENT_METADATA_LEN || md.event_len > held_ - off) break;
        off += md.event_len;
    }
    return count;
}

void RecordBatch::parse(size_t from, uint64_t position) {
    uint64_t count = 0;
    for (size_t off = from; held_ - off >= FAN_EVENT_METADATA_LEN; ++count) {
        fanotify_event_metadata md{};
        memcpy(&md, buf_ + off, sizeof md);
        if (md.vers != FANOTIFY_METADATA_VERSION) {
            fprintf(stderr, "fanotify: unexpected record version %u\n", static_cast<unsigned>(md.vers));
            known_layout_ = false;
            break;
        }
        if (md.event_len < FAN_EVENT_METADATA_LEN || md.event_len > held_ - off) break;
        if (md.fd >= 0) {
            // Records that name files by handle carry no descriptor; one that
            // did is closed once, and its record may be taken apart again.
            close(md.fd);
            const int32_t none = FAN_NOFD;
            memcpy(buf_ + off + offsetof(fanotify_event_metadata, fd), &none, sizeof none);
        }
        FanRecord r;
        if (parse_fan_record(buf_ + off, held_ - off, r)) {
            r.position = position + count;
            records_.push_back(r);
        }
        off += md.event_len;
    }
}

void RecordBatch::finish(bool keep) {
    const bool kept = keep && ready() < records_.size();
    keep_latest_ = false;
    records_.clear();
    if (!kept) {
        held_ = latest_byte_ = latest_record_ = 0;
        return;
    }
    // The records point into the buffer: they are taken apart again where
    // their bytes now lie.
    memmove(buf_, buf_ + latest_byte_, held_ - latest_byte_);
    held_ -= latest_byte_;
    latest_byte_ = latest_record_ = 0;
    parse(0, latest_position_);
}
