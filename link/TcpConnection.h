#pragma once

#include "link/AckStallWatch.h"
#include "link/SocketPlatform.h"

#include <cstddef>

namespace tessarin::ombrant
{

// Owns the connected link socket for the worker thread, which never blocks on it: every send
// and receive returns at once.
class TcpConnection
{
public:
    struct Received
    {
        enum class Status
        {
            data,
            wouldBlock,
            closedByPeer, // an orderly close, after all its data has been read
            failed,
        };
        std::size_t bytes = 0;
        Status status = Status::failed;
        // The system's error when failed: a reset, or a timeout once keepalive or the user
        // timeout has given up on a host that vanished.
        int error = 0;
    };

    TcpConnection() noexcept = default;
    // Takes ownership of a connected socket.
    explicit TcpConnection(SocketHandle fd) noexcept : socketFd(fd) {}
    ~TcpConnection();

    TcpConnection(TcpConnection&& other) noexcept;
    TcpConnection& operator=(TcpConnection&& other) noexcept;

    // True only when the whole buffer was taken at once. False leaves the stream possibly
    // holding part of the buffer, so the caller must drop the connection. Never raises SIGPIPE.
    bool send(const void* data, std::size_t size) noexcept;
    // A zero-size receive reports data with no bytes, never closedByPeer.
    Received receive(void* buffer, std::size_t size) noexcept;

    // True once bytes sent have gone unacknowledged for so long that the path is taken as dead
    // (AckStallWatch). Cheap enough for every pass of the worker: the socket is asked only a
    // few times a second.
    bool ackStalled(double nowMs) noexcept;

    SocketHandle fd() const noexcept { return socketFd; }
    bool isOpen() const noexcept { return isValidSocket(socketFd); }
    void close() noexcept;

private:
    SocketHandle socketFd = invalidSocket;
    AckStallWatch ackWatch;

    TcpConnection(const TcpConnection&) = delete;
    TcpConnection& operator=(const TcpConnection&) = delete;
};

} // namespace tessarin::ombrant
