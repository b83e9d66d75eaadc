#pragma once

// The link's sockets on POSIX and on Winsock: the same calls under different names, handles and
// error codes. Everything above this header speaks one vocabulary.
#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#endif

#include <cerrno>

namespace tessarin::ombrant
{
#if defined(_WIN32)
using SocketHandle = SOCKET;
using PollCount = ULONG;
inline constexpr SocketHandle invalidSocket = INVALID_SOCKET;
namespace socketError
{
// A non-blocking connect under way reports "would block" on Winsock.
inline constexpr int inProgress = WSAEWOULDBLOCK;
inline constexpr int wouldBlock = WSAEWOULDBLOCK;
inline constexpr int interrupted = WSAEINTR;
inline constexpr int refused = WSAECONNREFUSED;
inline constexpr int reset = WSAECONNRESET;
inline constexpr int timedOut = WSAETIMEDOUT;
inline constexpr int badHandle = WSAENOTSOCK;
} // namespace socketError
#else
using SocketHandle = int;
using PollCount = nfds_t;
inline constexpr SocketHandle invalidSocket = -1;
namespace socketError
{
inline constexpr int inProgress = EINPROGRESS;
inline constexpr int wouldBlock = EWOULDBLOCK;
inline constexpr int interrupted = EINTR;
inline constexpr int refused = ECONNREFUSED;
inline constexpr int reset = ECONNRESET;
inline constexpr int timedOut = ETIMEDOUT;
inline constexpr int badHandle = EBADF;
} // namespace socketError
#endif

inline bool isValidSocket(SocketHandle handle) noexcept
{
    return handle != invalidSocket;
}

// errno, or Winsock's own last error.
int lastSocketError() noexcept;
// True for "try again later" from a non-blocking call (EAGAIN and EWOULDBLOCK on POSIX).
bool isWouldBlock(int error) noexcept;
int pollSockets(pollfd* entries, PollCount count, int timeoutMs) noexcept;
int closeSocket(SocketHandle handle) noexcept;
// 0 on success, as the system calls it stands for.
int setSocketNonBlocking(SocketHandle handle, bool nonBlocking) noexcept;
// Receives without waiting on a socket that may be in blocking mode.
long receiveNow(SocketHandle handle, void* buffer, std::size_t size) noexcept;

// Winsock must be started in a process before its first socket call; every owner of sockets
// holds one of these. Elsewhere it does nothing.
class SocketRuntime
{
public:
    SocketRuntime() noexcept;
    ~SocketRuntime();
    SocketRuntime(const SocketRuntime&) = delete;
    SocketRuntime& operator=(const SocketRuntime&) = delete;
};
} // namespace tessarin::ombrant
