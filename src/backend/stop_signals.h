// The stop signals of a backend's read loop. SIGINT and SIGALRM are held
// back while the loop works and let in only while it waits (the mask given to
// ppoll), so that one arriving between the test of running and the wait
// cannot be missed: the wait then ends at once.
#pragma once

#include <signal.h>

class StopSignals {
public:
    StopSignals() {
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGINT);
        sigaddset(&stop, SIGALRM);
        sigprocmask(SIG_BLOCK, &stop, &original_);
        waiting_ = original_;
        sigdelset(&waiting_, SIGINT);
        sigdelset(&waiting_, SIGALRM);
    }
    ~StopSignals() { sigprocmask(SIG_SETMASK, &original_, nullptr); }
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;

    // The signal mask while waiting.
    const sigset_t *waiting() const { return &waiting_; }

private:
    sigset_t original_;
    sigset_t waiting_;
};
