/*
 * Listens on a generic netlink socket for the statistics the kernel sends as tasks exit, and turns
 * those of whole processes into TaskExit entries. open() must succeed first: it asks the kernel's
 * controller for the number of the taskstats family, then registers for exits on the possible
 * CPUs, both through request(). read() then drains the socket without waiting and hands each
 * datagram to parse_task_exits(), which uses that family number to pick out the messages that
 * matter.
 */
#include "backend/fanotify/task_exits.h"

#include "backend/fanotify/netlink_socket.h"

#include <fcntl.h>
#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/taskstats.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// 8 MiB, asked for so that a burst of exits can wait in the socket between two reads.
constexpr int receive_buffer = 8 << 20;
// Where the attributes of a generic netlink message begin: 16 bytes of netlink header and 4 of
// generic header make 20.
constexpr size_t genl_at = NLMSG_HDRLEN + GENL_HDRLEN;

// Calls f(type, payload, length) for each attribute among bytes [p, p + n).
template <typename F>
void each_attribute(const unsigned char *p, size_t n, F f) {
    for (size_t off = 0; n - off >= NLA_HDRLEN;) {
        nlattr a{};
        memcpy(&a, p + off, sizeof a);
        if (a.nla_len < NLA_HDRLEN || a.nla_len > n - off) return;
        // The mask strips the nested and byte order flags from the type, so that f can compare it
        // with plain attribute numbers.
        f(static_cast<uint16_t>(a.nla_type & NLA_TYPE_MASK), p + off + NLA_HDRLEN, a.nla_len - NLA_HDRLEN);
        off += NLA_ALIGN(a.nla_len);
    }
}

// The exit of one task, from its statistics; false for a thread's.
bool take_stats(const unsigned char *p, size_t n, TaskExit &out) {
    // The structure has grown over kernel versions. One that ends before ac_tgid cannot tell a
    // process from a thread, so it is refused; beyond that, fields the kernel did not send stay
    // zero and extra ones are ignored.
    if (n < offsetof(taskstats, ac_tgid) + sizeof(uint32_t)) return false;
    taskstats ts{};
    memcpy(&ts, p, std::min(n, sizeof ts));
    // A thread group's leader has the group's ID as its own pid; other threads differ.
    if (ts.ac_pid != ts.ac_tgid || ts.ac_pid == 0) return false;
    out.pid = static_cast<int32_t>(ts.ac_pid);
    // strnlen bounds the name in case it fills the array without a zero byte.
    out.who.name.assign(ts.ac_comm, strnlen(ts.ac_comm, sizeof ts.ac_comm));
    out.who.ppid = static_cast<int32_t>(ts.ac_ppid);
    out.who.uid = static_cast<int32_t>(ts.ac_uid);
    out.who.named = true;
    return true;
}

// The CPUs that may ever run, as the kernel writes them ("0-14").
std::string possible_cpus() {
    // When the file cannot be read, the answer falls back to CPU 0 alone.
    UniqueFd f(open("/sys/devices/system/cpu/possible", O_RDONLY | O_CLOEXEC));
    char buf[256] = {};
    const ssize_t n = f ? read(f.get(), buf, sizeof buf - 1) : -1;
    std::string s = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "0";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

}  // namespace

void parse_task_exits(const unsigned char *p, size_t n, uint16_t family, std::vector<TaskExit> &out) {
    for (size_t off = 0; n - off >= NLMSG_HDRLEN;) {
        nlmsghdr h{};
        memcpy(&h, p + off, sizeof h);
        if (h.nlmsg_len < NLMSG_HDRLEN || h.nlmsg_len > n - off) return;
        if (h.nlmsg_type == family && h.nlmsg_len >= genl_at) {
            each_attribute(p + off + genl_at, h.nlmsg_len - genl_at,
                           [&out](uint16_t type, const unsigned char *a, size_t len) {
                               // The statistics lie one level down, inside the per-pid aggregate,
                               // so its payload is walked as attributes in turn.
                               if (type != TASKSTATS_TYPE_AGGR_PID) return;
                               each_attribute(a, len, [&out](uint16_t t, const unsigned char *b, size_t l) {
                                   TaskExit e;
                                   if (t == TASKSTATS_TYPE_STATS && take_stats(b, l, e)) out.push_back(e);
                               });
                           });
        }
        off += NLMSG_ALIGN(h.nlmsg_len);
    }
}

bool TaskExits::request(uint16_t type, uint8_t cmd, uint16_t attr, const std::string &value,
                        std::string &reply, std::string &why) {
    // The zero fill supplies both the string's NUL and the padding. For "0-14" the attribute
    // length is 4 + 5 = 9, padded to 12, and the whole message is 32 bytes.
    std::string m(genl_at + NLA_HDRLEN + NLA_ALIGN(value.size() + 1), '\0');
    nlmsghdr h{};
    h.nlmsg_len = static_cast<uint32_t>(m.size());
    h.nlmsg_type = type;
    h.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    genlmsghdr g{};
    g.cmd = cmd;
    g.version = 1;
    nlattr a{};
    a.nla_len = static_cast<uint16_t>(NLA_HDRLEN + value.size() + 1);
    a.nla_type = attr;
    memcpy(m.data(), &h, sizeof h);
    memcpy(m.data() + NLMSG_HDRLEN, &g, sizeof g);
    memcpy(m.data() + genl_at, &a, sizeof a);
    memcpy(m.data() + genl_at + NLA_HDRLEN, value.data(), value.size());
    if (send(fd_.get(), m.data(), m.size(), 0) < 0) {
        why = strerror(errno);
        return false;
    }
    // The answer, then the acknowledgement; exits may come between.
    for (int i = 0; i < 64; ++i) {
        pollfd pf{fd_.get(), POLLIN, 0};
        if (poll(&pf, 1, 500) <= 0) break;
        alignas(8) unsigned char buf[16384];
        const ssize_t n = recv(fd_.get(), buf, sizeof buf, MSG_DONTWAIT);
        if (n < static_cast<ssize_t>(NLMSG_HDRLEN)) continue;
        nlmsghdr r{};
        memcpy(&r, buf, sizeof r);
        // Netlink acknowledges with an error message whose code is 0; a refusal carries a negative
        // errno. Either one ends the exchange.
        if (r.nlmsg_type == NLMSG_ERROR) {
            nlmsgerr e{};
            memcpy(&e, buf + NLMSG_HDRLEN, std::min(sizeof e, static_cast<size_t>(n) - NLMSG_HDRLEN));
            if (e.error != 0) {
                why = strerror(-e.error);
                return false;
            }
            return true;
        }
        // The reply is kept with its headers, so its reader has to skip genl_at bytes. It is not
        // returned yet, because the acknowledgement still has to be taken off the socket.
        if (r.nlmsg_type == type || type == GENL_ID_CTRL)
            reply.assign(reinterpret_cast<const char *>(buf),
                         std::min<size_t>(r.nlmsg_len, static_cast<size_t>(n)));
    }
    why = "no answer from the kernel";
    return false;
}

bool TaskExits::open(std::string &why) {
    fd_ = open_netlink_socket(SOCK_RAW, NETLINK_GENERIC, 0, receive_buffer, why);
    if (!fd_) return false;
    std::string reply;
    if (!request(GENL_ID_CTRL, CTRL_CMD_GETFAMILY, CTRL_ATTR_FAMILY_NAME, TASKSTATS_GENL_NAME, reply, why)) {
        if (why.empty()) why = strerror(errno);
        fd_.reset();
        return false;
    }
    if (reply.size() > genl_at)
        each_attribute(reinterpret_cast<const unsigned char *>(reply.data()) + genl_at,
                       reply.size() - genl_at, [this](uint16_t t, const unsigned char *v, size_t l) {
                           if (t == CTRL_ATTR_FAMILY_ID && l >= sizeof family_)
                               memcpy(&family_, v, sizeof family_);
                       });
    std::string ignored;
    // The family number is assigned by the kernel at run time, which is why the lookup has to come
    // before this registration. Zero means that the reply held no usable number.
    if (family_ == 0 || !request(family_, TASKSTATS_CMD_GET, TASKSTATS_CMD_ATTR_REGISTER_CPUMASK,
                                 possible_cpus(), ignored, why)) {
        if (why.empty()) why = "no taskstats family";
        fd_.reset();
        return false;
    }
    return true;
}

TaskExits::Read TaskExits::read(std::vector<TaskExit> &out) {
    Read r = Read::empty;
    for (;;) {
        alignas(8) unsigned char buf[16384];
        size_t n = 0;
        switch (receive_netlink(fd_.get(), buf, sizeof buf, n)) {
            case NetlinkReceived::message: break;
            case NetlinkReceived::drained: return r;
            // Exits appended from earlier datagrams of this call stay in out, even when the result
            // is lost or failed.
            case NetlinkReceived::lost: return Read::lost;
            case NetlinkReceived::failed: return Read::failed;
        }
        const size_t before = out.size();
        parse_task_exits(buf, n, family_, out);
        // A datagram holding only threads' exits adds nothing, so the result can still be empty
        // after messages were received.
        if (out.size() > before) r = Read::exits;
    }
}
