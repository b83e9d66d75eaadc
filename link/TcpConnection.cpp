/*
 * Wraps one socket handle with move-only ownership: moving hands over the handle and the ack watch
 * and leaves the source invalid, and close or destruction closes the handle once. Receive maps a
 * single non-waiting recv onto data, wouldBlock, closedByPeer or failed, retrying only on
 * interruption; ackStalled samples Linux TCP statistics into the ack watch.
 */
#include "link/TcpConnection.h"

#include "link/SocketSend.h"

namespace tessarin::ombrant
{

TcpConnection::~TcpConnection()
{
    close();
}

TcpConnection::TcpConnection(TcpConnection&& other) noexcept
    : socketFd(other.socketFd), ackWatch(other.ackWatch)
{
    other.socketFd = invalidSocket;
    other.ackWatch = {};
}

TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept
{
    if (this != &other)
    {
        // Closes the socket held before taking the other's, so it is not leaked; the self check
        // keeps it from closing its own.
        close();
        socketFd = other.socketFd;
        ackWatch = other.ackWatch;
        other.socketFd = invalidSocket;
        other.ackWatch = {};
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
        // An interrupted call received nothing, so the same receive is retried.
        if (error == socketError::interrupted)
            continue;
        if (isWouldBlock(error))
            return {0, Status::wouldBlock, 0};
        return {0, Status::failed, error};
    }
}

bool TcpConnection::ackStalled(double nowMs) noexcept
{
#if defined(__linux__) && defined(TCP_INFO)
    // Between samples, or when closed, the watch's last verdict stands, so the socket is asked
    // only when a sample is due.
    if (!isOpen() || !ackWatch.sampleDue(nowMs))
        return ackWatch.stalled();
    tcp_info info{};
    socklen_t length = sizeof(info);
    if (::getsockopt(socketFd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0)
        return ackWatch.stalled();
    return ackWatch.sample(nowMs, info.tcpi_unacked, info.tcpi_last_ack_recv);
#else
    // Windows' and macOS's TCP statistics give no time since the last ACK. There the limit on
    // retransmission that configureLinkSocket sets (TCP_MAXRT, TCP_RXT_CONNDROPTIME) ends a dead
    // path, checked by the system at its own retransmissions, so possibly seconds past it.
    (void)nowMs;
    return false;
#endif
}

void TcpConnection::close() noexcept
{
    if (isOpen())
    {
        closeSocket(socketFd);
        socketFd = invalidSocket;
        ackWatch = {};
    }
}

} // namespace tessarin::ombrant
