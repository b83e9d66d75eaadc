#pragma once

#include "link/SocketPlatform.h"

#include <cstdint>

namespace tessarin::ombrant
{
// A TCP socket bound to a free port on 127.0.0.1 and not yet listening, with that port in
// `port`; invalid when either step fails. Winsock must be up (a SocketRuntime).
inline SocketHandle bindLoopback(std::uint16_t& port)
{
    const SocketHandle fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (!isValidSocket(fd) || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        if (isValidSocket(fd))
            closeSocket(fd);
        return invalidSocket;
    }
    port = ntohs(address.sin_port);
    return fd;
}

// A connect to that port on 127.0.0.1, waited for; false when it fails.
inline bool connectLoopback(SocketHandle fd, std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
}
} // namespace tessarin::ombrant
