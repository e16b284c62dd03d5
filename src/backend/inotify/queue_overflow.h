// Asking for a larger notification queue when the kernel's overflowed.
#pragma once

class QueueGrowth {
public:
    // Warns that the queue overflowed and asks the system for a larger one,
    // larger again at each overflow.
    void overflowed();

private:
    int next_size_ = 65536;
};
