#include "link/SocketApi.h"

#include <fcntl.h>
#include <unistd.h>

namespace tessarin::ombrant
{

int SocketApi::socket(int domain, int type, int protocol)
{
    return ::socket(domain, type, protocol);
}

int SocketApi::connect(int fd, const sockaddr* address, socklen_t length)
{
    return ::connect(fd, address, length);
}

int SocketApi::poll(pollfd* fds, nfds_t count, int timeoutMs)
{
    return ::poll(fds, count, timeoutMs);
}

int SocketApi::getSocketOption(int fd, int level, int name, void* value, socklen_t* length)
{
    return ::getsockopt(fd, level, name, value, length);
}

int SocketApi::setSocketOption(int fd, int level, int name, const void* value, socklen_t length)
{
    return ::setsockopt(fd, level, name, value, length);
}

int SocketApi::setNonBlocking(int fd, bool nonBlocking)
{
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0)
        return -1;
    const int wanted = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return wanted == flags ? 0 : ::fcntl(fd, F_SETFL, wanted);
}

int SocketApi::close(int fd)
{
    // Not retried on EINTR: Linux has released the descriptor by then, and a retry could close
    // one another thread has just been given.
    return ::close(fd);
}

SocketApi& SocketApi::system()
{
    static SocketApi api;
    return api;
}

} // namespace tessarin::ombrant
