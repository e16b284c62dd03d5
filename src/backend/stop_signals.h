// The wait of a backend's read loop, the one place where the stop signals
// (SIGINT, SIGTERM, SIGHUP, SIGALRM) are held back. Everywhere else they come
// straight through, so that a blocked write or a long copy sees the stop too.
// But one arriving between the test of running and the start of the wait
// would be missed: the wait would begin after the handler ran, and last until
// the next notification. So they are blocked for the test, and ppoll lets
// them in as the wait begins: one that came in between ends the wait at once.
// A signal that stops nothing (SIGHUP asking for the -o file to be reopened)
// is served between two records, and the wait goes on. While backup copies
// are under way, the wait runs them a slice at a time and only looks for
// what is ready, so that events keep being read as a large copy proceeds.
#pragma once

#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <ctime>

#include "backup_work.h"
#include "output_file.h"
#include "own_output.h"

class StopSignals {
public:
    StopSignals() {
        sigemptyset(&stop_);
        for (const int s : stops) sigaddset(&stop_, s);
    }

    // ppoll on fds for at most timeout (null: no limit), unless running is 0
    // once the signals are held: -1 then, as for an interrupted wait.
    int wait(const volatile sig_atomic_t &running, pollfd *fds, nfds_t n, const timespec *timeout) const {
        sigset_t outside;
        sigprocmask(SIG_BLOCK, &stop_, &outside);
        sigset_t inside = outside;
        for (const int s : stops) sigdelset(&inside, s);
        int ready = -1;
        timespec deadline{};
        if (timeout != nullptr) deadline = after(*timeout);
        while (running != 0) {
            output_file_check_deleted();  // may end the run
            if (running == 0) break;
            // Copies under way go on a slice at a time while nothing is to
            // be read, the stops let in; the wait then only looks, until its
            // own time is up. A stop that came during the slice was handled
            // then, and the wait would not see it.
            const bool working = backup_work_pending() && run_backup_work(outside);
            if (running == 0) {
                ready = -1;
                break;
            }
            output_file_serve();
            static constexpr timespec look{0, 0};
            ready = ppoll(fds, n, working ? &look : timeout, &inside);
            // Whatever comes next may be the first record since the -o
            // file was deleted out of the backend's sight: it is checked
            // before that record.
            own_outputs().suspect_deletion();
            if (ready > 0 || (ready == 0 && (!working || (timeout != nullptr && passed(deadline))))) break;
            if (ready < 0 && errno != EINTR) break;
        }
        sigprocmask(SIG_SETMASK, &outside, nullptr);
        return ready;
    }

private:
    // A slice of the copies under way, with the stops let in. True while
    // some are left.
    bool run_backup_work(const sigset_t &outside) const {
        sigprocmask(SIG_SETMASK, &outside, nullptr);
        const bool working = backup_work_run();
        sigprocmask(SIG_BLOCK, &stop_, nullptr);
        return working;
    }

    static timespec after(const timespec &t) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        now.tv_sec += t.tv_sec;
        now.tv_nsec += t.tv_nsec;
        if (now.tv_nsec >= 1'000'000'000L) {
            now.tv_nsec -= 1'000'000'000L;
            ++now.tv_sec;
        }
        return now;
    }
    static bool passed(const timespec &deadline) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        return now.tv_sec > deadline.tv_sec ||
               (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
    }

    static constexpr int stops[] = {SIGINT, SIGTERM, SIGHUP, SIGALRM};
    sigset_t stop_;
};
