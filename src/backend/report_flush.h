// When a backend's read loop flushes the text report. While notifications
// flow, what was reported is not written at each wait (a write for a few
// lines), but once its buffer is full or once flush_within_ns has passed
// since the last flush, whichever comes first: a line waits at most that
// plus one tick of the coarse clock and one short wait. What was reported
// leaves before any wait that may last. -J and -j flush each object as it is
// written, whatever the loop does. The report has a stream of its own: every
// stream is flushed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>

class ReportFlush {
public:
    static constexpr int64_t flush_within_ns = 5'000'000;

    // Something was reported since the last flush.
    void reported() { dirty_ = true; }
    bool dirty() const { return dirty_; }
    // The bound has passed since the last flush.
    bool due() const { return left_ns() <= 0; }
    // How long what was reported may still wait.
    int64_t left_ns() const { return flush_within_ns - (coarse_now_ns() - flushed_at_); }
    // A stream that never runs dry still sees what was reported leave
    // within the bound.
    void flush_if_due() {
        if (dirty_ && due()) flush();
    }
    void flush() {
        fflush(nullptr);
        flushed_at_ = coarse_now_ns();
        dirty_ = false;
    }

private:
    static int64_t coarse_now_ns() {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
        return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    }

    int64_t flushed_at_ = 0;  // when the report was flushed last (coarse clock)
    bool dirty_ = false;      // what was reported since is not flushed
};
