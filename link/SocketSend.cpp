/*
 * Sends a buffer in one non-blocking call, with the per-platform flags that keep a closed peer
 * from raising SIGPIPE, and sets the socket option where no such flag exists.
 */
#include "link/SocketSend.h"

namespace tessarin::ombrant
{

bool sendWithoutSignal(SocketHandle socketHandle, const void* data, std::size_t size)
{
#if defined(_WIN32)
    constexpr int flags = 0; // Winsock raises no signal, and the link's sockets do not block
#elif defined(MSG_NOSIGNAL)
    constexpr int flags = MSG_NOSIGNAL | MSG_DONTWAIT;
#else
    constexpr int flags = MSG_DONTWAIT; // suppressSigPipe has set SO_NOSIGPIPE
#endif
    if (!isValidSocket(socketHandle))
        return false;
#if defined(_WIN32)
    const auto sent = ::send(socketHandle, static_cast<const char*>(data), (int)size, flags);
#else
    const auto sent = ::send(socketHandle, data, size, flags);
#endif
    // A short send counts as failure, since the rest is not retried here.
    return sent >= 0 && static_cast<std::size_t>(sent) == size;
}

void suppressSigPipe([[maybe_unused]] SocketHandle socketHandle)
{
#if defined(SO_NOSIGPIPE)
    const int on = 1;
    ::setsockopt(socketHandle, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof(on));
#endif
}

} // namespace tessarin::ombrant
