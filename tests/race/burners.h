// Every core kept busy while a soak runs: one child process a core, each
// spinning, ended (SIGKILL, then reaped) when the burners go. A child ends
// with its parent too (PR_SET_PDEATHSIG), so that none outlives a runner
// that was killed.
#pragma once

#include <sys/types.h>

#include <vector>

namespace race {

class CpuBurners {
public:
    explicit CpuBurners(unsigned count);
    ~CpuBurners();
    CpuBurners(const CpuBurners &) = delete;
    CpuBurners &operator=(const CpuBurners &) = delete;

    size_t count() const { return pids_.size(); }

private:
    std::vector<pid_t> pids_;
};

}  // namespace race
