#pragma once

namespace tessarin::ombrant
{

// A descriptor that one thread makes readable to wake another out of poll(): an eventfd where
// there is one, a pipe elsewhere. Signalling is one non-blocking write, so a real-time thread may
// do it.
class WakeSignal
{
public:
    WakeSignal();
    ~WakeSignal();

    // Descriptor to wait on for reading; negative when none could be made.
    int fd() const noexcept { return readFd; }

    void signal() noexcept;
    // Makes the descriptor unreadable again; true when it had been signalled.
    bool consume() noexcept;

private:
    int readFd = -1;
    int writeFd = -1;

    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;
};
} // namespace tessarin::ombrant
