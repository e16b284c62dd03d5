// Every core kept busy for as long as it lives: one spinning thread a core.
// Races between a process and the monitor hide on a quiet machine.
#pragma once

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace tst {

class CpuBurners {
public:
    CpuBurners() {
        const unsigned n = std::max(1U, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < n; ++i)
            threads_.emplace_back([this] {
                while (!stop_.load(std::memory_order_relaxed)) {
                }
            });
    }
    ~CpuBurners() {
        stop_ = true;
        for (std::thread &t : threads_) t.join();
    }
    CpuBurners(const CpuBurners &) = delete;
    CpuBurners &operator=(const CpuBurners &) = delete;

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

}  // namespace tst
