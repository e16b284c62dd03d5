#include "backend/inotify/notification_stream.h"

namespace {

// Room for many notifications per read: each costs 16 bytes and its name.
constexpr size_t read_size = 64 * 1024;
// A walk leaves the kernel's queue alone until this much has gathered.
constexpr size_t spill_at_bytes = 4096;

}  // namespace

bool NotificationStream::open() {
    reset();
    fd_.reset(kernel_->init());
    return is_open();
}

void NotificationStream::close() { fd_.reset(); }

int NotificationStream::add_watch(const std::string &path, uint32_t mask) const {
    if (!fd_) return -1;
    return kernel_->add_watch(fd_.get(), path, mask, false);
}

int NotificationStream::add_watch_no_links(const std::string &path, uint32_t mask) const {
    if (!fd_) return -1;
    return kernel_->add_watch(fd_.get(), path, mask, true);
}

bool NotificationStream::remove_watch(int wd) const { return fd_ && kernel_->rm_watch(fd_.get(), wd) == 0; }

size_t NotificationStream::queued() const { return fd_ ? kernel_->queued(fd_.get()) : 0; }

ssize_t NotificationStream::next_batch(Batch &out) {
    if (!backlog_.empty()) {
        // Walks started while these are handled add to a new backlog,
        // handed out after this one.
        handed_.swap(backlog_);
        backlog_.clear();
        out = Batch{handed_.data(), handed_.size(), backlog_pos_};
        last_ = out;
        return static_cast<ssize_t>(handed_.size());
    }
    read_buf_.resize(read_size);
    const ssize_t n = kernel_->read(fd_.get(), read_buf_.data(), read_buf_.size());
    if (n <= 0) return n;
    out = Batch{read_buf_.data(), static_cast<size_t>(n), stream_end_};
    last_ = out;
    stream_end_ += static_cast<uint64_t>(n);
    return n;
}

void NotificationStream::spill(bool all) {
    const size_t n = queued();
    if (n == 0 || (!all && n < spill_at_bytes)) return;
    if (backlog_.empty()) backlog_pos_ = stream_end_;
    const size_t at = backlog_.size();
    backlog_.resize(at + n);
    const ssize_t got = kernel_->read(fd_.get(), backlog_.data() + at, n);
    backlog_.resize(at + static_cast<size_t>(got > 0 ? got : 0));
    if (got > 0) stream_end_ += static_cast<uint64_t>(got);
}

void NotificationStream::reset() {
    backlog_.clear();
    handed_.clear();
    last_ = Batch{};
    backlog_pos_ = 0;
    stream_end_ = 0;
}
