// Names and parents of the processes behind fanotify events. The kernel
// names the pid of each event; by the time the record is read, a short-lived
// process may have ended, and its /proc entry with it. So each process is
// remembered from its first record read while it lived, for as long as it
// lives and a while after: a record read later of an ended process still
// gets its name. A pid the kernel gave to a new process is told apart by the
// start time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "common/proc_stat.h"

class ProcessNames {
public:
    using Reader = bool (*)(int32_t pid, ProcStat &out);

    explicit ProcessNames(Reader read = read_proc_stat) : read_(read) {}

    // The process behind a record of batch, or null when it is not known.
    // /proc is read once per pid and batch.
    const ProcStat *lookup(int32_t pid, uint64_t batch);
    void clear() { known_.clear(); }

    // The most processes remembered; beyond it, those that have ended are
    // forgotten.
    static constexpr size_t max_entries = 4096;

private:
    struct Known {
        ProcStat stat;
        uint64_t batch;
    };
    void forget_ended();

    Reader read_;
    std::unordered_map<int32_t, Known> known_;
};
