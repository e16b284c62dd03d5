// The kernel's per-task statistics (linux/taskstats.h), sent over generic
// netlink as each task exits: its command name, parent and user as they were
// at the end, whether or not anyone reads /proc in time. Needs
// CAP_NET_ADMIN; a listener registers for the exits on every CPU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "backend/fanotify/actor_history.h"
#include "common/fd.h"

// A process that exited, and who it was.
struct TaskExit {
    int32_t pid = 0;
    ProcIdentity who;
};

// Takes apart the netlink messages of one datagram of n bytes at p, of the
// taskstats family family, into out; the exits of threads are left out.
void parse_task_exits(const unsigned char *p, size_t n, uint16_t family, std::vector<TaskExit> &out);

class TaskExits {
public:
    enum class Read { exits, empty, lost, failed };
    bool open(std::string &why);
    void close() { fd_.reset(); }
    int fd() const { return fd_.get(); }
    // Appends the exits waiting, without waiting.
    Read read(std::vector<TaskExit> &out);

private:
    // Sends a request of command cmd with one string attribute and reads
    // its answer into reply; false with why.
    bool request(uint16_t type, uint8_t cmd, uint16_t attr, const std::string &value, std::string &reply,
                 std::string &why);
    UniqueFd fd_;
    uint16_t family_ = 0;
};
