#include "link/TcpConnection.h"

#include "link/SocketSend.h"

namespace tessarin::ombrant
{

TcpConnection::~TcpConnection()
{
    close();
}

TcpConnection::TcpConnection(TcpConnection&& other) noexcept : socketFd(other.socketFd)
{
    other.socketFd = invalidSocket;
}

TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept
{
    if (this != &other)
    {
        close();
        socketFd = other.socketFd;
        other.socketFd = invalidSocket;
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
    if (!isOpen())
        return {0, Status::failed, socketError::badHandle};
    if (size == 0)
        return {0, Status::data, 0};

    for (;;)
    {
        const auto got = receiveNow(socketFd, buffer, size);
        if (got > 0)
            return {static_cast<std::size_t>(got), Status::data, 0};
        if (got == 0)
            return {0, Status::closedByPeer, 0};
        const int error = lastSocketError();
        if (error == socketError::interrupted)
            continue;
        if (isWouldBlock(error))
            return {0, Status::wouldBlock, 0};
        return {0, Status::failed, error};
    }
}

void TcpConnection::close() noexcept
{
    if (isOpen())
    {
        closeSocket(socketFd);
        socketFd = invalidSocket;
    }
}

} // namespace tessarin::ombrant
