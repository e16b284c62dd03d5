#include "backend/inotify/queue_overflow.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

void QueueGrowth::overflowed() {
    char cmd[512];
    snprintf(cmd, sizeof cmd, "sysctl -w fs.inotify.max_queued_events=%d", next_size_);
    next_size_ += 32768;
    fputs("Warning: inotify event queue is full.\n", stderr);
    fprintf(stderr, "Running: %s\n", cmd);
    // What the command prints goes to standard error: standard output holds
    // the report.
    fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    if (saved >= 0) dup2(STDERR_FILENO, STDOUT_FILENO);
    if (system(cmd) == -1) {
        // Nothing to do: the queue keeps its size.
    }
    if (saved >= 0) {
        dup2(saved, STDOUT_FILENO);
        close(saved);
    }
}
