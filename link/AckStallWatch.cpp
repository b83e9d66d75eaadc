/*
 * Tracks whether acknowledgements have stalled: sampleDue paces the checks, and once sample
 * reports a stall it keeps reporting it.
 */
#include "link/AckStallWatch.h"

#include <algorithm>

namespace tessarin::ombrant
{

bool AckStallWatch::sampleDue(double nowMs) const noexcept
{
    return !lastSampleMs || nowMs - *lastSampleMs >= sampleIntervalMs;
}

bool AckStallWatch::sample(double nowMs, std::uint32_t unackedSegments,
                           double msSinceLastAck) noexcept
{
    lastSampleMs = nowMs;
    if (isStalled)
        return true;
    if (unackedSegments == 0)
    {
        outstandingSinceMs.reset();
        return false;
    }
    if (!outstandingSinceMs)
        outstandingSinceMs = nowMs;
    // Both spans must reach stallMs, so either a recent ack or newly outstanding segments holds
    // off a stall.
    isStalled = std::min(msSinceLastAck, nowMs - *outstandingSinceMs) >= stallMs;
    return isStalled;
}

} // namespace tessarin::ombrant
