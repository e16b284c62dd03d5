/*
 * Forks the spinning children, and on destruction signals them all before reaping any.
 */
#include "burners.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace race {

CpuBurners::CpuBurners(unsigned count) {
    const pid_t parent = getpid();
    for (unsigned i = 0; i < count; ++i) {
        const pid_t pid = fork();
        // A failed fork leaves fewer burners, as count() shows.
        if (pid < 0) break;
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            // The parent may have died before prctl() took effect; no signal would come then.
            if (getppid() != parent) _exit(0);
            volatile unsigned long spin = 0;
            for (;;) spin = spin + 1;
        }
        pids_.push_back(pid);
    }
}

CpuBurners::~CpuBurners() {
    for (const pid_t pid : pids_) kill(pid, SIGKILL);
    for (const pid_t pid : pids_) waitpid(pid, nullptr, 0);
}

}  // namespace race
