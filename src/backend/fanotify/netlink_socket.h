// A netlink socket bound for the kernel's messages: the one way the process
// events and the exit statistics are listened to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/fd.h"

// Opens a netlink socket of type and protocol (close-on-exec), asks for a
// receive buffer of buffer bytes (beyond the system's limit where
// CAP_NET_ADMIN allows it, else up to that limit), and binds it to the
// multicast groups (0 for none). Null with why set when the kernel refuses.
UniqueFd open_netlink_socket(int type, int protocol, uint32_t groups, int buffer, std::string &why);

// What one receive from a netlink socket, without waiting, gave.
enum class NetlinkReceived {
    message,  // got bytes of it
    drained,  // nothing waits
    lost,     // the socket's buffer ran over: messages were dropped (ENOBUFS)
    failed,
};

// Receives one message into buf (size bytes) without waiting; got is its
// length. An interrupted receive is tried again.
NetlinkReceived receive_netlink(int fd, unsigned char *buf, size_t size, size_t &got);
