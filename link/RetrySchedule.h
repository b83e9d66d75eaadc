#pragma once

#include <cstdint>

namespace tessarin::ombrant
{

// When to try again after a failure: 0.5 s, 1, 2, 4, 8, then every 10 s, each delay moved by up
// to ±20 % at random so that many plug-in instances that lost the same host do not retry in step.
class RetrySchedule
{
public:
    static constexpr int stepCount = 6;
    static constexpr double stepDelaysMs[stepCount] = {500.0,  1000.0, 2000.0,
                                                       4000.0, 8000.0, 10000.0};
    static constexpr double jitter = 0.2;

    explicit RetrySchedule(std::uint32_t seed) noexcept;

    // The delay before the next attempt; each call moves one step on.
    double nextDelayMs() noexcept;

    // Back to the first step.
    void reset() noexcept { step = 0; }
    // The next delay is the longest step.
    void skipToLongest() noexcept { step = stepCount - 1; }

    int currentStep() const noexcept { return step; }

private:
    double nextUnit() noexcept; // uniform in [0, 1)

    int step = 0;
    std::uint64_t state;
};

} // namespace tessarin::ombrant
