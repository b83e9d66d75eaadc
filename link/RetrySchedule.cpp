#include "link/RetrySchedule.h"

namespace tessarin::ombrant
{

RetrySchedule::RetrySchedule(std::uint32_t seed) noexcept
    : state(0x9E3779B97F4A7C15ull ^ (std::uint64_t)seed)
{
}

double RetrySchedule::nextDelayMs() noexcept
{
    const double base = stepDelaysMs[step];
    if (step < stepCount - 1)
        ++step;
    return base * (1.0 - jitter + 2.0 * jitter * nextUnit());
}

double RetrySchedule::nextUnit() noexcept
{
    // splitmix64: small, fast and good enough to spread retries; no global state.
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return (double)(z >> 11) * (1.0 / 9007199254740992.0);
}

} // namespace tessarin::ombrant
