// The kernel's process events connector (linux/cn_proc.h): a netlink socket
// that tells of every fork, exec, name change and exit in the system as it
// happens, each stamped with the monotonic clock. It needs CAP_NET_ADMIN and
// the initial pid and user namespaces (where its pids are the ones fanotify
// gives this reader).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/fd.h"

// One process event, of a whole process (a thread's own are left out).
struct ProcEvent {
    enum class Kind { fork, exec, comm, exit };
    Kind kind = Kind::exec;
    int32_t pid = 0;       // the process
    int32_t parent = 0;    // of a fork: the process that forked
    uint64_t time_ns = 0;  // when, on the monotonic clock
    char comm[16] = {};    // of a name change: the new name, ended by a zero byte
};

// Takes apart the netlink messages of one datagram of n bytes at p into out.
// Messages that are not whole, or events of threads, are left out. An
// acknowledgement of the listen request sets ack (to its error, 0 for none).
void parse_proc_events(const unsigned char *p, size_t n, std::vector<ProcEvent> &out, int &ack);

class ProcConnector {
public:
    enum class Read { events, empty, lost, failed };

    // Opens the socket and asks for the events, waiting a moment for the
    // kernel to confirm. False when it does not, with why.
    bool open(std::string &why);
    void close() { fd_.reset(); }
    int fd() const { return fd_.get(); }
    // Appends what is waiting to out, without waiting. lost: the socket's
    // buffer overflowed and events were dropped (the next read goes on).
    Read read(std::vector<ProcEvent> &out);

private:
    bool listen(std::string &why);
    UniqueFd fd_;
    std::vector<ProcEvent> early_;  // read while waiting for the confirmation
};
