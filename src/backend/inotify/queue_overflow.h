// Asking for a larger notification queue when the kernel's overflowed.
#pragma once

#include <string>

class QueueGrowth {
public:
    // The kernel setting that sizes the queue of every inotify instance made
    // from then on.
    static constexpr const char *max_queued_events = "/proc/sys/fs/inotify/max_queued_events";

    explicit QueueGrowth(std::string setting = max_queued_events) : setting_(std::move(setting)) {}

    // Warns that the queue overflowed and sets a larger size for new queues,
    // larger again at each overflow. A refusal is told on one line and
    // changes nothing else.
    void overflowed();

private:
    // Writes size into the setting. False with errno set when it is refused.
    bool set(int size) const;

    std::string setting_;
    int next_size_ = 65536;
};
