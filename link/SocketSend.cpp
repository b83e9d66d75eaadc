#include "link/SocketSend.h"

#include <sys/socket.h>

namespace tessarin::ombrant
{

bool sendWithoutSignal(int socketHandle, const void* data, std::size_t size)
{
#if defined(MSG_NOSIGNAL)
    constexpr int flags = MSG_NOSIGNAL | MSG_DONTWAIT;
#else
    constexpr int flags = MSG_DONTWAIT; // suppressSigPipe has set SO_NOSIGPIPE
#endif
    if (socketHandle < 0)
        return false;
    const auto sent = ::send(socketHandle, data, size, flags);
    return sent >= 0 && static_cast<std::size_t>(sent) == size;
}

void suppressSigPipe([[maybe_unused]] int socketHandle)
{
#if defined(SO_NOSIGPIPE)
    const int on = 1;
    ::setsockopt(socketHandle, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof(on));
#endif
}

} // namespace tessarin::ombrant
