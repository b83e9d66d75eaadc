#include "link/TcpConnection.h"

#include "link/SocketSend.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tessarin::ombrant
{

TcpConnection::~TcpConnection()
{
    close();
}

TcpConnection::TcpConnection(TcpConnection&& other) noexcept : socketFd(other.socketFd)
{
    other.socketFd = -1;
}

TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept
{
    if (this != &other)
    {
        close();
        socketFd = other.socketFd;
        other.socketFd = -1;
    }
    return *this;
}

bool TcpConnection::send(const void* data, std::size_t size) noexcept
{
    return sendWithoutSignal(socketFd, data, size);
}

TcpConnection::Received TcpConnection::receive(void* buffer, std::size_t size) noexcept
{
    using Status = Received::Status;
    if (socketFd < 0)
        return {0, Status::failed, EBADF};
    if (size == 0)
        return {0, Status::data, 0};

    for (;;)
    {
        const auto got = ::recv(socketFd, buffer, size, MSG_DONTWAIT);
        if (got > 0)
            return {static_cast<std::size_t>(got), Status::data, 0};
        if (got == 0)
            return {0, Status::closedByPeer, 0};
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return {0, Status::wouldBlock, 0};
        return {0, Status::failed, errno};
    }
}

void TcpConnection::close() noexcept
{
    if (socketFd >= 0)
    {
        ::close(socketFd);
        socketFd = -1;
    }
}

} // namespace tessarin::ombrant
