#include "backend/inotify/queue_overflow.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/fd.h"

void QueueGrowth::overflowed() {
    fputs("Warning: inotify event queue is full.\n", stderr);
    // Read first: a value that cannot be put back at the end is not changed.
    const std::optional<long> now = read();
    if (!now) {
        fprintf(stderr, "Warning: cannot set fs.inotify.max_queued_events: %s\n", strerror(errno));
        return;
    }
    const long size = std::min(std::max(next_size_, *now + growth_step), max_size);
    next_size_ = std::min(next_size_ + growth_step, max_size);
    if (size <= *now) {
        if (!capped_said_)
            fprintf(stderr,
                    "Warning: fs.inotify.max_queued_events is %ld; trawlet raises it to %ld at most\n", *now,
                    max_size);
        capped_said_ = true;
        return;
    }
    // The line names the change in the form an administrator would type it;
    // the value itself is written straight into the setting, so that no shell
    // and no program found on PATH is involved.
    fprintf(stderr, "Running: sysctl -w fs.inotify.max_queued_events=%ld\n", size);
    if (!set(size)) {
        fprintf(stderr, "Warning: cannot set fs.inotify.max_queued_events: %s\n", strerror(errno));
        return;
    }
    if (!original_) original_ = *now;
    written_ = size;
}

void QueueGrowth::restore() {
    if (!original_) return;
    const long original = *original_;
    original_.reset();
    const std::optional<long> now = read();
    if (now && *now != written_) {
        fprintf(stderr, "Warning: fs.inotify.max_queued_events was changed to %ld meanwhile; left as it is\n",
                *now);
        return;
    }
    if (!now || !set(original))
        fprintf(stderr, "Warning: cannot put fs.inotify.max_queued_events back to %ld: %s\n", original,
                strerror(errno));
}

std::optional<long> QueueGrowth::read() const {
    // O_NOFOLLOW: the setting is never reached through a link.
    const UniqueFd fd(open(setting_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return std::nullopt;
    char text[24] = {};
    const ssize_t n = ::read(fd.get(), text, sizeof text - 1);
    if (n < 0) return std::nullopt;
    char *end = nullptr;
    errno = 0;
    const long value = strtol(text, &end, 10);
    if (end == text || (*end != '\n' && *end != '\0') || errno != 0 || value < 0) {
        errno = EINVAL;
        return std::nullopt;
    }
    return value;
}

bool QueueGrowth::set(long size) const {
    const UniqueFd fd(open(setting_.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return false;
    char text[24];
    const int len = snprintf(text, sizeof text, "%ld\n", size);
    const ssize_t n = write(fd.get(), text, static_cast<size_t>(len));
    if (n == len) return true;
    if (n >= 0) errno = EIO;  // a setting takes its value whole or not at all
    return false;
}
