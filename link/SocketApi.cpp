/*
 * Forwards each seam call to the platform layer or to the system call of the same name, with the
 * casts Winsock needs; system() hands out one process-wide instance.
 */
#include "link/SocketApi.h"

namespace tessarin::ombrant
{

SocketHandle SocketApi::socket(int domain, int type, int protocol)
{
    return ::socket(domain, type, protocol);
}

int SocketApi::connect(SocketHandle fd, const sockaddr* address, socklen_t length)
{
    return ::connect(fd, address, length);
}

int SocketApi::poll(pollfd* fds, PollCount count, int timeoutMs)
{
    return pollSockets(fds, count, timeoutMs);
}

int SocketApi::getSocketOption(SocketHandle fd, int level, int name, void* value, socklen_t* length)
{
    // The char* casts suit Winsock's signatures and convert back to void* implicitly on POSIX.
    return ::getsockopt(fd, level, name, static_cast<char*>(value), length);
}

int SocketApi::setSocketOption(SocketHandle fd, int level, int name, const void* value,
                               socklen_t length)
{
    return ::setsockopt(fd, level, name, static_cast<const char*>(value), length);
}

int SocketApi::setNonBlocking(SocketHandle fd, bool nonBlocking)
{
    return setSocketNonBlocking(fd, nonBlocking);
}

int SocketApi::close(SocketHandle fd)
{
    return closeSocket(fd);
}

SocketApi& SocketApi::system()
{
    // A function-local static, built once on first use in a thread-safe way and never replaced.
    static SocketApi api;
    return api;
}

} // namespace tessarin::ombrant
