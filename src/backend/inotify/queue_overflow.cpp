#include "backend/inotify/queue_overflow.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "common/fd.h"

namespace {

constexpr int growth_step = 32768;

}  // namespace

void QueueGrowth::overflowed() {
    const int size = next_size_;
    if (next_size_ <= INT_MAX - growth_step) next_size_ += growth_step;
    fputs("Warning: inotify event queue is full.\n", stderr);
    // The line names the change in the form an administrator would type it;
    // the value itself is written straight into the setting, so that no shell
    // and no program found on PATH is involved.
    fprintf(stderr, "Running: sysctl -w fs.inotify.max_queued_events=%d\n", size);
    if (!set(size))
        fprintf(stderr, "Warning: cannot set fs.inotify.max_queued_events: %s\n", strerror(errno));
}

bool QueueGrowth::set(int size) const {
    // O_NOFOLLOW: the setting is never reached through a link.
    const UniqueFd fd(open(setting_.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return false;
    char text[16];
    const int len = snprintf(text, sizeof text, "%d\n", size);
    const ssize_t n = write(fd.get(), text, static_cast<size_t>(len));
    if (n == len) return true;
    if (n >= 0) errno = EIO;  // a setting takes its value whole or not at all
    return false;
}
