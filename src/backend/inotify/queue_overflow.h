// Asking for a larger notification queue when the kernel's overflowed, and
// putting the setting back at the end of the run.
#pragma once

#include <optional>
#include <string>

class QueueGrowth {
public:
    // The kernel setting that sizes the queue of every inotify instance made
    // from then on.
    static constexpr const char *max_queued_events = "/proc/sys/fs/inotify/max_queued_events";
    // The first size asked for, what each later overflow adds, and the most
    // it asks for: about a million queued notifications, each a few dozen
    // bytes of kernel memory (and its name).
    static constexpr long first_size = 65536;
    static constexpr long growth_step = 32768;
    static constexpr long max_size = 1048576;

    explicit QueueGrowth(std::string setting = max_queued_events) : setting_(std::move(setting)) {}

    // Warns that the queue overflowed and sets a larger size for new queues:
    // first_size, then growth_step more at each overflow, and at least
    // growth_step more than the setting holds now; up to max_size, and never
    // less than the setting holds. A refusal is told on one line and
    // changes nothing else. The value found before the first change is kept.
    void overflowed();
    // The end of the run: writes back the value the setting had before the
    // first change, when the setting still holds what was written last (one
    // changed by someone else since is left as it is, and said). Nothing
    // when the setting was never changed.
    void restore();

private:
    // The setting now; empty with errno set when it cannot be read.
    std::optional<long> read() const;
    // Writes size into the setting. False with errno set when it is refused.
    bool set(long size) const;

    std::string setting_;
    std::optional<long> original_;  // before the first change
    long next_size_ = first_size;   // the least the next overflow asks for
    long written_ = 0;              // the value written last
    bool capped_said_ = false;      // the cap was told
};
