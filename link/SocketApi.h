#pragma once

#include "link/SocketPlatform.h"

namespace tessarin::ombrant
{

// The socket calls the connector makes, behind one seam so that tests can delay or count them.
// This base class is the system's own implementation: each call forwards unchanged and follows
// the POSIX convention (-1, or an invalid handle, with lastSocketError() set on failure). A test
// derives from it and overrides only the calls it needs to watch, calling the base for the real
// work.
class SocketApi
{
public:
    SocketApi() = default;
    virtual ~SocketApi() = default;

    virtual SocketHandle socket(int domain, int type, int protocol);
    virtual int connect(SocketHandle fd, const sockaddr* address, socklen_t length);
    virtual int poll(pollfd* fds, PollCount count, int timeoutMs);
    virtual int getSocketOption(SocketHandle fd, int level, int name, void* value,
                                socklen_t* length);
    virtual int setSocketOption(SocketHandle fd, int level, int name, const void* value,
                                socklen_t length);
    virtual int setNonBlocking(SocketHandle fd, bool nonBlocking);
    virtual int close(SocketHandle fd);

    static SocketApi& system();

private:
    SocketApi(const SocketApi&) = delete;
    SocketApi& operator=(const SocketApi&) = delete;
};

} // namespace tessarin::ombrant
