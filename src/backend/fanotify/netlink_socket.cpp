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
    sockaddr_nl a{};
    a.nl_family = AF_NETLINK;
    a.nl_groups = groups;
    if (bind(fd.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        why = strerror(errno);
        fd.reset();
    }
    return fd;
}
