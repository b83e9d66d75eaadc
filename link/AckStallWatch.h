#pragma once

#include <cstdint>
#include <optional>

namespace tessarin::ombrant
{

// Tells a path that died while audio was in flight from a host that is merely quiet. Keepalive
// does not probe while bytes are unacknowledged, and the kernel looks at its user timeout only at
// its next backed-off retransmission, seconds after the limit; this notices the limit itself.
// It is fed samples of the socket's TCP state, with the clock passed in.
class AckStallWatch
{
public:
    // No ACK for this long while bytes are outstanding: the path is taken as dead.
    static constexpr double stallMs = 10000.0;
    // The socket is sampled at most this often.
    static constexpr double sampleIntervalMs = 250.0;

    bool sampleDue(double nowMs) const noexcept;
    // One sample: segments sent and not yet acknowledged, and the time since the last ACK came
    // in. True once bytes have been outstanding with no ACK for stallMs, counted from the later
    // of that ACK and the first sample that found them outstanding, so that a quiet spell before
    // the bytes were sent does not count. Stays true from then on.
    bool sample(double nowMs, std::uint32_t unackedSegments, double msSinceLastAck) noexcept;
    bool stalled() const noexcept { return isStalled; }

private:
    std::optional<double> lastSampleMs;
    std::optional<double> outstandingSinceMs;
    bool isStalled = false;
};

} // namespace tessarin::ombrant
