#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tessarin::ombrant
{

// One encoded 20 ms frame waiting to be sent. The payload is a vector rather than a MemoryBlock
// because its capacity lets the audio thread refill recycled storage without allocating.
struct OpusQueuedFrame
{
    std::int32_t sampleRate = 48000;
    std::uint16_t channels = 1;
    std::uint16_t frameSamples = 960;
    std::uint32_t sequence = 0;
    std::vector<std::uint8_t> payload;
};

// Encoded frames on their way from the audio thread to the worker, bounded with the oldest
// evicted first, plus a pool of payload storage so the audio thread never allocates.
class FrameQueue
{
public:
    static constexpr std::size_t maxQueuedFrames = 65;
    // Enough spare storage for a full queue, so a burst (an offline bounce) loses frames only to
    // the queue bound.
    static constexpr std::size_t spareStorageTarget = maxQueuedFrames + 1;
    // A single 20 ms Opus frame is at most 1275 bytes plus its table-of-contents byte.
    static constexpr std::size_t payloadCapacity = 1276;

    FrameQueue();

    // Audio thread. Takes the frame and, when spare storage is ready, leaves the caller's frame
    // holding an empty payload with room for the next packet.
    void push(OpusQueuedFrame&& frame);
    // Audio thread: swaps spare payload storage into `storage`; false when none is ready.
    bool takeSpareStorage(std::vector<std::uint8_t>& storage);

    // Worker: swaps the whole queue into `into` (cleared first; its capacity is reused).
    void drain(std::vector<OpusQueuedFrame>& into);
    // Worker: gives the payloads of sent frames back to the pool and tops the pool up. Any
    // allocation happens here, never on the audio thread.
    void recycle(std::vector<OpusQueuedFrame>& sent);

    std::size_t size() const;

private:
    mutable std::mutex mutex;
    std::vector<OpusQueuedFrame> frames;
    std::vector<std::vector<std::uint8_t>> spareStorage;
};

} // namespace tessarin::ombrant
