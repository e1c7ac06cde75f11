// Small socket helpers of the loopback test peers.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace videoserver {

inline bool SetNonBlocking(int fd)
{
    int flags = fcntl(fd, F_GETFL, 0);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// An IPv4 address of 127.0.0.0/8 (host byte order; any other becomes
// 127.0.0.1, so a peer never binds or sends elsewhere) and a port.
inline sockaddr_in Loopback(uint16_t port, uint32_t address = INADDR_LOOPBACK)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl((address >> 24) == 127 ? address : INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// The port a socket is bound to; 0 when it has none.
inline uint16_t LocalPort(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof(a);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

}  // namespace videoserver
