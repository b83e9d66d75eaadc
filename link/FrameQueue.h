#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessarin::ombrant
{

// What the Audio header says of one encoded frame.
struct FrameHeader
{
    std::int32_t sampleRate = 48000;
    std::uint16_t channels = 1;
    std::uint16_t frameSamples = 960;
    std::uint32_t sequence = 0;
};

// One encoded 20 ms frame waiting to be sent.
struct OpusQueuedFrame : FrameHeader
{
    std::vector<std::uint8_t> payload;
};

// Encoded frames on their way from the audio thread to the worker: a single-producer,
// single-consumer ring of preallocated slots, so the audio thread neither locks nor allocates.
// At most maxQueuedFrames wait for the worker: it skips older ones when it drains. The newest
// frame is dropped only when the ring itself is full, which takes a worker stuck for 2.5 s.
// Either way every dropped frame leaves a gap in the sequence numbers the host sees.
class FrameQueue
{
public:
    static constexpr std::size_t maxQueuedFrames = 65;
    static constexpr std::size_t slotCount = 128; // a power of two
    // A single 20 ms Opus frame is at most 1275 bytes plus its table-of-contents byte.
    static constexpr std::size_t payloadCapacity = 1276;

    struct Slot : FrameHeader
    {
        std::uint16_t size = 0;
        std::array<std::uint8_t, payloadCapacity> payload{};
    };

    FrameQueue();

    // Audio thread, wait-free. False when the frame was dropped: larger than a slot, or the
    // ring is full.
    bool push(const FrameHeader& header, const std::uint8_t* packet, std::size_t size) noexcept;

    // Worker: calls visit(const Slot&) for every waiting frame, oldest first, after skipping all
    // but the newest maxQueuedFrames; the slots are free again afterwards. Returns the number of
    // frames skipped.
    template <typename Visit> std::size_t drain(Visit&& visit)
    {
        const auto tail = consumed.load(std::memory_order_relaxed);
        const auto head = produced.load(std::memory_order_acquire);
        const auto waiting = head - tail;
        const auto skipped = waiting > maxQueuedFrames ? waiting - maxQueuedFrames : 0;
        for (auto at = tail + skipped; at != head; ++at)
            visit(static_cast<const Slot&>(slots[at & (slotCount - 1)]));
        consumed.store(head, std::memory_order_release);
        return skipped;
    }

    // Frames in the ring, for tests and figures.
    std::size_t size() const noexcept;
    // Frames the audio thread could not queue because the ring was full.
    std::uint64_t overruns() const noexcept { return ringFull.load(std::memory_order_relaxed); }

private:
    std::vector<Slot> slots; // allocated once, never resized
    alignas(64) std::atomic<std::size_t> produced{0};
    alignas(64) std::atomic<std::size_t> consumed{0};
    alignas(64) std::atomic<std::uint64_t> ringFull{0};
};

} // namespace tessarin::ombrant
