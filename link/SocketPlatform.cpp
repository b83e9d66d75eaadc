#include "link/SocketPlatform.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

namespace tessarin::ombrant
{
#if defined(_WIN32)
int lastSocketError() noexcept
{
    return ::WSAGetLastError();
}

bool isWouldBlock(int error) noexcept
{
    return error == WSAEWOULDBLOCK;
}

int pollSockets(pollfd* entries, PollCount count, int timeoutMs) noexcept
{
    // WSAPoll refuses an empty set, where poll() just sleeps.
    if (count == 0)
    {
        ::Sleep(timeoutMs > 0 ? (DWORD)timeoutMs : 0);
        return 0;
    }
    return ::WSAPoll(entries, count, timeoutMs);
}

int closeSocket(SocketHandle handle) noexcept
{
    return ::closesocket(handle);
}

int setSocketNonBlocking(SocketHandle handle, bool nonBlocking) noexcept
{
    u_long mode = nonBlocking ? 1 : 0;
    return ::ioctlsocket(handle, FIONBIO, &mode);
}

long receiveNow(SocketHandle handle, void* buffer, std::size_t size) noexcept
{
    // The link's sockets are non-blocking; Winsock has no per-call flag for it.
    return ::recv(handle, static_cast<char*>(buffer), (int)size, 0);
}

SocketRuntime::SocketRuntime() noexcept
{
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data); // counted by Winsock, and paired below
}

SocketRuntime::~SocketRuntime()
{
    ::WSACleanup();
}
#else
int lastSocketError() noexcept
{
    return errno;
}

bool isWouldBlock(int error) noexcept
{
    return error == EAGAIN || error == EWOULDBLOCK;
}

int pollSockets(pollfd* entries, PollCount count, int timeoutMs) noexcept
{
    return ::poll(entries, count, timeoutMs);
}

int closeSocket(SocketHandle handle) noexcept
{
    // Not retried on EINTR: Linux has released the descriptor by then, and a retry could close
    // one another thread has just been given.
    return ::close(handle);
}

int setSocketNonBlocking(SocketHandle handle, bool nonBlocking) noexcept
{
    const int flags = ::fcntl(handle, F_GETFL, 0);
    if (flags < 0)
        return -1;
    const int wanted = nonBlocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return wanted == flags ? 0 : ::fcntl(handle, F_SETFL, wanted);
}

long receiveNow(SocketHandle handle, void* buffer, std::size_t size) noexcept
{
    return (long)::recv(handle, buffer, size, MSG_DONTWAIT);
}

SocketRuntime::SocketRuntime() noexcept = default;
SocketRuntime::~SocketRuntime() = default;
#endif
} // namespace tessarin::ombrant
