#pragma once

#include <cerrno>
#include <cstdint>
#include <ctime>

namespace tessarin::ombrant
{
// The monotonic clock in nanoseconds (the steady clock on Linux), and an absolute sleep on it
// that neither drifts nor ends early on a signal: what the runner, the scale tool and the
// benchmarks pace their audio threads with.
inline std::int64_t monotonicNs()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return (std::int64_t)now.tv_sec * 1'000'000'000 + now.tv_nsec;
}

inline void sleepUntil(std::int64_t deadlineNs)
{
    const timespec when{(time_t)(deadlineNs / 1'000'000'000), (long)(deadlineNs % 1'000'000'000)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &when, nullptr) == EINTR)
    {
    }
}
} // namespace tessarin::ombrant
