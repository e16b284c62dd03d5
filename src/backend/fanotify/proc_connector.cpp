/*
 * Listens to the kernel's process events and turns them into ProcEvent records, one per process
 * rather than per thread. Opening binds the socket, sends the listen request and waits a bounded
 * time for the acknowledgement. Events that arrive during that wait are kept in early_, and the
 * first read hands them out ahead of what the socket still holds. Both paths use the same parser,
 * which also picks out the acknowledgement.
 */
#include "backend/fanotify/proc_connector.h"

#include "backend/fanotify/netlink_socket.h"

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// The kernel's own layout of a message: a netlink header, the connector's,
// then the event (cn_msg ends in a flexible array, so the parts are copied
// out of the bytes one by one).
constexpr size_t event_at = NLMSG_HDRLEN + sizeof(cn_msg);

// Room for the socket's buffer: the events of a few thousand processes that
// wait while the reader is busy.
constexpr int receive_buffer = 8 << 20;
// How long the kernel is given to confirm the listen request.
constexpr int confirm_ms = 500;

// False means there is nothing to append: an acknowledgement, a thread's event or a kind not
// followed. ack is written only for an acknowledgement, so the caller's initial value shows
// whether one came.
bool take_event(const proc_event &pe, ProcEvent &out, int &ack) {
    out = ProcEvent{};
    out.time_ns = pe.timestamp_ns;
    switch (pe.what) {
        case proc_event::PROC_EVENT_NONE: ack = static_cast<int>(pe.event_data.ack.err); return false;
        case proc_event::PROC_EVENT_FORK:
            // A new thread has its own pid but its process's tgid: pid 501 with tgid 500 is
            // dropped, 501 with 501 is a new process.
            if (pe.event_data.fork.child_pid != pe.event_data.fork.child_tgid) return false;
            out.kind = ProcEvent::Kind::fork;
            out.pid = pe.event_data.fork.child_tgid;
            out.parent = pe.event_data.fork.parent_tgid;
            return true;
        case proc_event::PROC_EVENT_EXEC:
            // No thread check here: an exec replaces the whole process, whichever thread called
            // it.
            out.kind = ProcEvent::Kind::exec;
            out.pid = pe.event_data.exec.process_tgid;
            return true;
        case proc_event::PROC_EVENT_COMM:
            if (pe.event_data.comm.process_pid != pe.event_data.comm.process_tgid) return false;
            out.kind = ProcEvent::Kind::comm;
            out.pid = pe.event_data.comm.process_tgid;
            // One byte short of the field, so the last one stays as ProcEvent{} left it.
            memcpy(out.comm, pe.event_data.comm.comm, sizeof out.comm - 1);
            return true;
        case proc_event::PROC_EVENT_EXIT:
            if (pe.event_data.exit.process_pid != pe.event_data.exit.process_tgid) return false;
            out.kind = ProcEvent::Kind::exit;
            out.pid = pe.event_data.exit.process_tgid;
            return true;
        default: return false;
    }
}

}  // namespace

void parse_proc_events(const unsigned char *p, size_t n, std::vector<ProcEvent> &out, int &ack) {
    for (size_t off = 0; n - off >= NLMSG_HDRLEN;) {
        nlmsghdr h{};
        memcpy(&h, p + off, sizeof h);
        // A length below the header's own could stop the walk from advancing, and one beyond the
        // remaining bytes would read past the buffer. Events already appended stay in out.
        if (h.nlmsg_len < NLMSG_HDRLEN || h.nlmsg_len > n - off) return;
        cn_msg c{};
        // When the message is too short for both headers, c stays zero and fails the id test
        // below.
        if (h.nlmsg_len >= event_at) memcpy(&c, p + off + NLMSG_HDRLEN, sizeof c);
        proc_event pe{};
        // The bytes after both headers, without wrapping below zero: with event_at 36, a message
        // of 76 leaves 40 and one of 30 leaves 0.
        const size_t body = h.nlmsg_len - std::min<size_t>(h.nlmsg_len, event_at);
        if (c.id.idx == CN_IDX_PROC && c.id.val == CN_VAL_PROC && c.len <= body &&
            c.len >= offsetof(proc_event, event_data)) {
            // The kernel's event may be shorter or longer than this build's proc_event: missing
            // bytes stay zero, extra ones are ignored.
            memcpy(&pe, p + off + event_at, std::min<size_t>(c.len, sizeof pe));
            ProcEvent e;
            if (take_event(pe, e, ack)) out.push_back(e);
        }
        off += NLMSG_ALIGN(h.nlmsg_len);
    }
}

bool ProcConnector::open(std::string &why) {
    fd_ =
        open_netlink_socket(SOCK_DGRAM | SOCK_NONBLOCK, NETLINK_CONNECTOR, CN_IDX_PROC, receive_buffer, why);
    if (!fd_) return false;
    if (!listen(why)) {
        fd_.reset();
        return false;
    }
    return true;
}

bool ProcConnector::listen(std::string &why) {
    alignas(8) unsigned char m[NLMSG_SPACE(sizeof(cn_msg) + sizeof(proc_cn_mcast_op))] = {};
    nlmsghdr h{};
    // The length without trailing padding: 16 for the netlink header, 20 for cn_msg and 4 for the
    // operation make 40.
    h.nlmsg_len = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_cn_mcast_op));
    h.nlmsg_type = NLMSG_DONE;
    cn_msg c{};
    c.id.idx = CN_IDX_PROC;
    c.id.val = CN_VAL_PROC;
    c.len = sizeof(proc_cn_mcast_op);
    const proc_cn_mcast_op op = PROC_CN_MCAST_LISTEN;
    memcpy(m, &h, sizeof h);
    memcpy(m + NLMSG_HDRLEN, &c, sizeof c);
    memcpy(m + event_at, &op, sizeof op);
    if (send(fd_.get(), m, h.nlmsg_len, 0) < 0) {
        why = strerror(errno);
        return false;
    }
    // The kernel confirms with an acknowledgement; outside the initial
    // namespaces it ignores the request and says nothing.
    timespec start{};
    // The deadline covers the whole wait, not each poll: after 120 ms spent on other events, the
    // next poll gets 380. The monotonic clock keeps changes of the system time out of it.
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long waited = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1'000'000;
        pollfd p{fd_.get(), POLLIN, 0};
        if (waited >= confirm_ms || poll(&p, 1, static_cast<int>(confirm_ms - waited)) <= 0) break;
        alignas(8) unsigned char buf[8192];
        const ssize_t n = recv(fd_.get(), buf, sizeof buf, 0);
        // These three errors leave the socket usable, so the wait goes on until the deadline.
        if (n < 0 && errno != EAGAIN && errno != EINTR && errno != ENOBUFS) break;
        // Stays -1 unless this message holds an acknowledgement, where 0 is success and a positive
        // value an errno.
        int ack = -1;
        // Other events can come before the acknowledgement; without early_ they would be lost.
        if (n > 0) parse_proc_events(buf, static_cast<size_t>(n), early_, ack);
        if (ack == 0) return true;
        if (ack > 0) {
            why = strerror(ack);
            return false;
        }
    }
    why = "no answer from the kernel (not in the initial namespaces?)";
    return false;
}

// Reads until the socket is drained, or stops at once on lost or failed. Events read before that
// are already in out, so it can hold some whatever the result.
ProcConnector::Read ProcConnector::read(std::vector<ProcEvent> &out) {
    Read r = early_.empty() ? Read::empty : Read::events;
    out.insert(out.end(), early_.begin(), early_.end());
    early_.clear();
    for (;;) {
        alignas(8) unsigned char buf[8192];
        size_t n = 0;
        switch (receive_netlink(fd_.get(), buf, sizeof buf, n)) {
            case NetlinkReceived::message: break;
            case NetlinkReceived::drained: return r;
            case NetlinkReceived::lost: return Read::lost;
            case NetlinkReceived::failed: return Read::failed;
        }
        int ack = -1;
        // A message may add nothing, for example when it tells only of threads, so the growth of
        // out decides the result.
        const size_t before = out.size();
        parse_proc_events(buf, n, out, ack);
        if (out.size() > before) r = Read::events;
    }
}
