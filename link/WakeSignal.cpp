#include "link/WakeSignal.h"

#include <fcntl.h>
#include <unistd.h>

#if defined(__linux__)
#include <sys/eventfd.h>
#endif

#include <cstdint>

namespace tessarin::ombrant
{

WakeSignal::WakeSignal()
{
#if defined(__linux__)
    readFd = writeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
#else
    int fds[2];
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
    while (::read(readFd, buffer, sizeof(buffer)) > 0)
        signalled = true;
    return signalled;
}
} // namespace tessarin::ombrant
