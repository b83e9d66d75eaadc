#pragma once

#include <cstddef>
#include <cstdint>

namespace tessarin::ombrant
{

// Where the capture pipeline hands each encoded 20 ms frame, on the audio thread: whatever
// implements it must neither block nor allocate. The packet is only valid during the call.
class FrameSink
{
public:
    virtual ~FrameSink() = default;
    virtual void frameReady(std::uint32_t sequence, const std::uint8_t* packet,
                            std::size_t size) noexcept = 0;
};

} // namespace tessarin::ombrant
