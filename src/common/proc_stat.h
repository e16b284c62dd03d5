// What /proc/PID/stat says of a process: its command name, its parent and
// when it started, which tells it apart from a later process given the same
// pid.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct ProcStat {
    std::string name;
    int32_t ppid = 0;
    uint64_t start_time = 0;  // clock ticks after boot
    // Of its memory, when the line holds them (0 otherwise): where its code
    // and its stack begin. Both are set as an exec ends: a process that has
    // memory but no code yet is amid an exec. The kernel shows them only to a
    // reader allowed to trace the process (1 and 0 to another).
    char state = 0;      // R, S, D, Z, ...
    uint64_t vsize = 0;  // bytes of memory mapped: 0 with no memory (ended, a kernel thread)
    uint64_t start_code = 0;
    uint64_t start_stack = 0;
};

// Parses the text of a /proc/PID/stat file. The name sits between the first
// "(" and the last ")": it may hold ")" and spaces itself. False when the
// text does not hold the fields up to the start time.
bool parse_proc_stat(std::string_view text, ProcStat &out);
// Reads and parses /proc/PID/stat. False when the process is gone.
bool read_proc_stat(int32_t pid, ProcStat &out);
