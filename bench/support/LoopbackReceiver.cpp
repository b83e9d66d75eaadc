/*
 * Binds a non-blocking listener on a kernel-chosen loopback port and starts one thread that waits
 * on epoll for the listener, every accepted socket and a stop eventfd. Each epoll entry carries a
 * key: the two highest 64-bit values mean stop and listen, and any other key is the connection's
 * index in open, so run dispatches without a lookup. Accepted sockets request nanosecond receive
 * timestamps. readAll reads each length-prefixed frame in exact header and payload pieces, and
 * frameComplete checks audio sequence numbers and passes arrivals to the handler. Other threads
 * block on the progress condition variable, which is notified after each accept and after each
 * burst of reads.
 */
#include "bench/support/LoopbackReceiver.h"

#include "link/OmbrantProtocol.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

namespace tessarin::ombrant::bench
{

std::int64_t nowNs()
{
    // The steady clock's epoch is unspecified, so only differences between these values mean
    // anything.
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

namespace
{
// The two highest 64-bit values, far above any connection index, so neither can collide with a
// connection key.
constexpr std::uint64_t stopKey = ~std::uint64_t{0};
constexpr std::uint64_t listenKey = stopKey - 1;

// Kernel receive timestamps are wall-clock; the offset to the steady clock is taken afresh each
// time so a slewing wall clock cannot drift the result.
std::int64_t realtimeToSteady(const timespec& stamp)
{
    timespec wall{}, steady{};
    ::clock_gettime(CLOCK_REALTIME, &wall);
    ::clock_gettime(CLOCK_MONOTONIC, &steady);
    auto ns = [](const timespec& t) { return (std::int64_t)t.tv_sec * 1'000'000'000 + t.tv_nsec; };
    // Subtracts the current wall-minus-steady offset. Example in seconds: wall 1000, steady 40 and
    // stamp 999.9 give 39.9 on the steady base.
    return ns(stamp) - (ns(wall) - ns(steady));
}

// Reads a big-endian 32-bit value, the byte order of both the frame length and the audio sequence
// number.
std::uint32_t readBe32(const std::uint8_t* p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) |
           std::uint32_t(p[3]);
}
} // namespace

// Frames are read one at a time, header then payload, so that each read ends at a frame's last
// byte and its receive timestamp is that frame's own.
struct LoopbackReceiver::Connection
{
    int fd = -1;
    int index = 0;
    // A 4-byte big-endian length, then the frame type byte.
    std::uint8_t header[5] = {};
    std::vector<std::uint8_t> payload;
    size_t have = 0; // bytes of the header, then of the payload
    bool inPayload = false;
    // Overwritten by every read that carries a timestamp, so once a frame's final piece is read it
    // holds the time of that frame's last byte.
    std::int64_t socketNs = 0;
    // The next sequence number expected; it starts at 0.
    std::uint32_t expected = 0;
    // Atomic because audioFrames and waitForAudio read it from other threads.
    std::atomic<std::uint64_t> frames{0};
};

LoopbackReceiver::LoopbackReceiver(AudioHandler handler) : onAudio(std::move(handler))
{
    // Non-blocking, so acceptAll can accept in a loop until the pending queue is empty.
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // The zeroed address asks for port 0, so the kernel picks a free port and getsockname reads it
    // back. On any failure listener stays -1: isListening is false, no thread starts, and the
    // destructor skips the join.
    if (listener < 0 || ::bind(listener, (sockaddr*)&address, sizeof(address)) != 0 ||
        ::listen(listener, 256) != 0 || ::getsockname(listener, (sockaddr*)&address, &length) != 0)
    {
        if (listener >= 0)
            ::close(listener);
        listener = -1;
        return;
    }
    listenPort = ntohs(address.sin_port);

    epollFd = ::epoll_create1(EPOLL_CLOEXEC);
    stopFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = stopKey;
    ::epoll_ctl(epollFd, EPOLL_CTL_ADD, stopFd, &event);
    event.data.u64 = listenKey;
    ::epoll_ctl(epollFd, EPOLL_CTL_ADD, listener, &event);
    // The thread starts only after every epoll registration is in place.
    thread = std::thread([this] { run(); });
}

LoopbackReceiver::~LoopbackReceiver()
{
    if (thread.joinable())
    {
        const std::uint64_t one = 1;
        // Writing to the eventfd wakes epoll_wait with stopKey, and run returns. Sockets are
        // closed only after the join, so the thread never reads a closed descriptor.
        [[maybe_unused]] auto n = ::write(stopFd, &one, sizeof(one));
        thread.join();
    }
    for (auto& connection : open)
        ::close(connection->fd);
    for (int fd : {listener, epollFd, stopFd})
        if (fd >= 0)
            ::close(fd);
}

bool LoopbackReceiver::waitForConnections(int count, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex);
    // accepted is stored under the same mutex, so the predicate cannot change between its check
    // and the wait.
    return progress.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return accepted.load() >= count; });
}

std::uint64_t LoopbackReceiver::audioFrames(int connection) const
{
    std::lock_guard<std::mutex> lock(mutex);
    // An index outside the accepted range yields 0 rather than an error.
    return connection >= 0 && connection < (int)open.size()
               ? open[(size_t)connection]->frames.load()
               : 0;
}

bool LoopbackReceiver::waitForAudio(int connection, std::uint64_t count, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex);
    return progress.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] {
                                 // An index not yet accepted keeps the wait going until that
                                 // connection appears or the timeout ends.
                                 return connection < (int)open.size() &&
                                        open[(size_t)connection]->frames.load() >= count;
                             });
}

double LoopbackReceiver::cpuSeconds() const
{
    clockid_t clock{};
    timespec used{};
    // Returns 0 when the thread is not running or either clock call fails; the const_cast is
    // needed only because native_handle is not const.
    if (!thread.joinable() ||
        ::pthread_getcpuclockid(const_cast<std::thread&>(thread).native_handle(), &clock) != 0 ||
        ::clock_gettime(clock, &used) != 0)
        return 0.0;
    return (double)used.tv_sec + (double)used.tv_nsec * 1.0e-9;
}

void LoopbackReceiver::run()
{
    epoll_event events[64];
    for (;;)
    {
        // Waits with no timeout; EINTR restarts the wait instead of ending the thread.
        const int ready = ::epoll_wait(epollFd, events, 64, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        for (int i = 0; i < ready; ++i)
        {
            const auto key = events[i].data.u64;
            // Stop returns at once, even if other events arrived in the same batch.
            if (key == stopKey)
                return;
            if (key == listenKey)
                acceptAll();
            else
                readAll(*open[(size_t)key]); // only this thread grows `open`
        }
    }
}

void LoopbackReceiver::acceptAll()
{
    for (;;)
    {
        // Any failure, including EAGAIN once the queue is empty, ends the loop.
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0)
            return;
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on));
        auto connection = std::make_unique<Connection>();
        connection->fd = fd;
        epoll_event event{};
        event.events = EPOLLIN;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // The index is assigned and pushed under the lock, and the fd is registered only
            // afterwards, so run never gets a key beyond the end of open.
            connection->index = (int)open.size();
            event.data.u64 = (std::uint64_t)connection->index;
            open.push_back(std::move(connection));
            accepted.store((int)open.size());
        }
        ::epoll_ctl(epollFd, EPOLL_CTL_ADD, fd, &event);
        progress.notify_all();
    }
}

void LoopbackReceiver::readAll(Connection& connection)
{
    // Reads until the socket would block. Each recvmsg asks only for the rest of the current
    // piece, so no read spans two frames. Example: a header whose length is 101 leads to a
    // 100-byte payload read, possibly in several calls.
    for (;;)
    {
        std::uint8_t* into = connection.inPayload ? connection.payload.data() : connection.header;
        const size_t wanted =
            (connection.inPayload ? connection.payload.size() : sizeof(connection.header)) -
            connection.have;
        iovec vector{into + connection.have, wanted};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
        msghdr message{};
        message.msg_iov = &vector;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        // wanted is 0 only for a frame of length 1, whose payload is empty; no read is made and
        // the frame completes on this pass.
        const auto n = wanted > 0 ? ::recvmsg(connection.fd, &message, 0) : 0;
        // Epoll is level-triggered, so on EINTR as well as EAGAIN the socket is reported again
        // while unread data remains.
        if (n < 0 && (errno == EAGAIN || errno == EINTR))
            break;
        // End of stream, or a read error: the socket is removed from epoll but stays in open and
        // is closed by the destructor.
        if (n <= 0 && wanted > 0)
        {
            ::epoll_ctl(epollFd, EPOLL_CTL_DEL, connection.fd, nullptr);
            break;
        }
        connection.have += (size_t)n;
        for (auto* c = n > 0 ? CMSG_FIRSTHDR(&message) : nullptr; c != nullptr;
             c = CMSG_NXTHDR(&message, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS)
            {
                timespec stamp{};
                std::memcpy(&stamp, CMSG_DATA(c), sizeof(stamp));
                connection.socketNs = realtimeToSteady(stamp);
            }

        if (!connection.inPayload && connection.have == sizeof(connection.header))
        {
            const std::uint32_t length = readBe32(connection.header);
            // A length of 0 cannot even cover the type byte, so reading from this connection
            // stops.
            if (length == 0)
            {
                ::epoll_ctl(epollFd, EPOLL_CTL_DEL, connection.fd, nullptr);
                break;
            }
            // The length includes the type byte already held in header[4].
            connection.payload.resize(length - 1);
            connection.inPayload = true;
            connection.have = 0;
        }
        if (connection.inPayload && connection.have == connection.payload.size())
        {
            frameComplete(connection);
            connection.inPayload = false;
            connection.have = 0;
        }
    }
    {
        // Taken so a waiter cannot miss the notification between its check and its wait.
        std::lock_guard<std::mutex> lock(mutex);
    }
    progress.notify_all();
}

void LoopbackReceiver::frameComplete(Connection& connection)
{
    // Audio payloads start with a 12-byte header whose last field is the sequence number.
    const auto readNs = nowNs();
    // Non-audio frames and audio frames shorter than their header are neither checked nor counted.
    if (connection.header[4] != (std::uint8_t)FrameType::Audio || connection.payload.size() < 12)
        return;
    const std::uint32_t sequence = readBe32(connection.payload.data() + 8);
    // The unsigned difference, cast to signed, handles sequences wrapping past 2^32. Example:
    // expected 5 and sequence 8 give ahead 3, so gaps grows by 3 and expected becomes 9; a later 7
    // or a repeated 8 counts as reordered.
    const auto ahead = (std::int32_t)(sequence - connection.expected);
    if (ahead >= 0)
    {
        gaps += (std::uint64_t)ahead;
        connection.expected = sequence + 1;
    }
    else
    {
        ++reordered;
    }
    if (onAudio)
        onAudio({connection.index, sequence, connection.socketNs, readNs});
    // Incremented after the handler returns; waiters are woken at the end of readAll.
    ++connection.frames;
}

bool LoopbackReceiver::sendToAll(const std::string& bytes)
{
    // The lock is held across the sends so open cannot grow meanwhile. The sockets are
    // non-blocking, so a full send buffer returns -1 and counts as a failed write; the loop then
    // moves on to the next connection.
    std::lock_guard<std::mutex> lock(mutex);
    bool ok = true;
    for (auto& connection : open)
    {
        size_t sent = 0;
        while (sent < bytes.size())
        {
            const auto n =
                ::send(connection->fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
            {
                ok = false;
                break;
            }
            sent += (size_t)n;
        }
    }
    return ok;
}

} // namespace tessarin::ombrant::bench
