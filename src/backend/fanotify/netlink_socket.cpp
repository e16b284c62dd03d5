/*
 * Opens and binds netlink sockets and receives from them without blocking, folding errno into a
 * few outcomes. The caller owns the returned descriptor.
 */
#include "backend/fanotify/netlink_socket.h"

#include <linux/netlink.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

UniqueFd open_netlink_socket(int type, int protocol, uint32_t groups, int buffer, std::string &why) {
    UniqueFd fd(socket(AF_NETLINK, type | SOCK_CLOEXEC, protocol));
    if (!fd) {
        why = strerror(errno);
        return fd;
    }
    // Beyond rmem_max needs CAP_NET_ADMIN; without it the largest allowed serves.
    if (setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0)
        setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    // The port id stays zero, which has the kernel assign one at bind.
    sockaddr_nl a{};
    a.nl_family = AF_NETLINK;
    a.nl_groups = groups;
    if (bind(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        // Read before the reset, since closing may change errno.
        why = strerror(errno);
        fd.reset();
    }
    return fd;
}

// got is set only with message. A datagram longer than size is cut to it, so buf must hold the
// largest one expected.
NetlinkReceived receive_netlink(int fd, unsigned char *buf, size_t size, size_t &got) {
    for (;;) {
        const ssize_t n = recv(fd, buf, size, MSG_DONTWAIT);
        if (n > 0) {
            got = static_cast<size_t>(n);
            return NetlinkReceived::message;
        }
        if (n == 0 || errno == EAGAIN) return NetlinkReceived::drained;
        if (errno == EINTR) continue;
        return errno == ENOBUFS ? NetlinkReceived::lost : NetlinkReceived::failed;
    }
}
