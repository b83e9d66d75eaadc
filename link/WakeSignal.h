#pragma once

#include "link/SocketPlatform.h"

namespace tessarin::ombrant
{

// A handle that one thread makes readable to wake another out of poll(): an eventfd where there
// is one, a pipe elsewhere on POSIX, and on Windows a connected pair of loopback sockets, the
// only thing WSAPoll can wait on. Signalling is one non-blocking write, so a real-time thread
// may do it.
class WakeSignal
{
public:
    WakeSignal();
    ~WakeSignal();

    // Handle to wait on for reading; invalid when none could be made.
    SocketHandle fd() const noexcept { return readFd; }

    void signal() noexcept;
    // Makes the handle unreadable again; true when it had been signalled.
    bool consume() noexcept;

private:
    SocketRuntime sockets; // first, so that Winsock is up before the handles are made
    SocketHandle readFd = invalidSocket;
    SocketHandle writeFd = invalidSocket;

    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;
};
} // namespace tessarin::ombrant
