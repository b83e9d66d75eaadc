/*
 * Gives one thread a handle it can make readable to wake another thread out of poll(), and lets
 * the woken side clear it again. The constructor creates the handle and the destructor closes it.
 * signal() makes one non-blocking write and ignores the result. consume() reads until nothing is
 * left and reports whether anything was there. On Windows the handle is a pair of loopback
 * sockets, on Linux one eventfd used for both ends, and on other POSIX systems a pipe.
 */
#include "link/WakeSignal.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif
#if defined(__linux__)
#include <sys/eventfd.h>
#endif

#include <cstdint>

namespace tessarin::ombrant
{

#if defined(_WIN32)
namespace
{
// A connected pair over loopback: a listener on an ephemeral port, one connect, one accept.
bool makeSocketPair(SocketHandle& reader, SocketHandle& writer)
{
    // The address is zero-initialised, so the port is 0 and bind picks an ephemeral port.
    // getsockname then writes that port back into the address that connect uses.
    const SocketHandle listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (!isValidSocket(listener))
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof(address);
    bool ok = ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
              ::listen(listener, 1) == 0 &&
              ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    if (ok)
    {
        writer = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        ok = isValidSocket(writer) &&
             ::connect(writer, reinterpret_cast<sockaddr*>(&address), length) == 0;
        if (ok)
        {
            reader = ::accept(listener, nullptr, nullptr);
            ok = isValidSocket(reader);
        }
    }
    // The listener's only job is this one accept, so it is closed whether or not the pair was
    // made.
    closeSocket(listener);
    if (ok)
    {
        // Without Nagle's delay each one-byte signal is sent at once.
        const int on = 1;
        ::setsockopt(writer, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on),
                     sizeof(on));
        // Non-blocking is what keeps signal() from stalling on a full buffer and lets consume()'s
        // loop stop once recv finds nothing.
        ok = setSocketNonBlocking(reader, true) == 0 && setSocketNonBlocking(writer, true) == 0;
    }
    // Both members start invalid, so this closes only the sockets that were actually made. Both
    // are left invalid, and signal() and consume() then do nothing.
    if (!ok)
    {
        if (isValidSocket(reader))
            closeSocket(reader);
        if (isValidSocket(writer))
            closeSocket(writer);
        reader = writer = invalidSocket;
    }
    return ok;
}
} // namespace

WakeSignal::WakeSignal()
{
    makeSocketPair(readFd, writeFd);
}

WakeSignal::~WakeSignal()
{
    if (isValidSocket(readFd))
        closeSocket(readFd);
    if (isValidSocket(writeFd))
        closeSocket(writeFd);
}

void WakeSignal::signal() noexcept
{
    if (!isValidSocket(writeFd))
        return;
    // A full buffer already means "awake": the result does not matter.
    const char one = 1;
    ::send(writeFd, &one, 1, 0);
}

bool WakeSignal::consume() noexcept
{
    if (!isValidSocket(readFd))
        return false;
    bool signalled = false;
    char buffer[64];
    // One signal is one byte and many signals may be waiting, so the loop reads until recv returns
    // 0 or fails on an empty buffer.
    while (::recv(readFd, buffer, sizeof(buffer), 0) > 0)
        signalled = true;
    return signalled;
}
#else
WakeSignal::WakeSignal()
{
#if defined(__linux__)
    // One eventfd serves as both ends: a write adds to its counter, and a read returns the counter
    // and resets it to zero.
    readFd = writeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
#else
    int fds[2];
    // If the pipe cannot be made, both ends stay invalid and signal() and consume() return early.
    if (::pipe(fds) == 0)
    {
        for (int fd : fds)
        {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
        readFd = fds[0];
        writeFd = fds[1];
    }
#endif
}

WakeSignal::~WakeSignal()
{
    if (readFd >= 0)
        ::close(readFd);
    // With an eventfd both members hold the same descriptor, so it is closed only once.
    if (writeFd >= 0 && writeFd != readFd)
        ::close(writeFd);
}

void WakeSignal::signal() noexcept
{
    if (writeFd < 0)
        return;
        // A full pipe or a saturated counter already means "awake": the result does not matter.
#if defined(__linux__)
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(writeFd, &one, sizeof(one));
#else
    const char one = 1;
    [[maybe_unused]] auto n = ::write(writeFd, &one, 1);
#endif
}

bool WakeSignal::consume() noexcept
{
    if (readFd < 0)
        return false;
    bool signalled = false;
    char buffer[64];
    // An eventfd gives up its 8-byte counter in the first read and then fails with EAGAIN. A pipe
    // is drained 64 bytes at a time until it is empty.
    while (::read(readFd, buffer, sizeof(buffer)) > 0)
        signalled = true;
    return signalled;
}
#endif
} // namespace tessarin::ombrant
