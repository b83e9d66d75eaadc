/*
 * Passes encoded frames from the audio thread to the worker through a ring of preallocated slots.
 * push() copies a frame into the slot at the producer index and then advances that index, while
 * drain() in the header reads from the consumer index. Each index is written by one side only.
 */
#include "link/FrameQueue.h"

#include <cstring>

namespace tessarin::ombrant
{

// Masking by slotCount - 1 equals modulo 128, so index 130 lands in slot 2.
static_assert((FrameQueue::slotCount & (FrameQueue::slotCount - 1)) == 0,
              "slot indices wrap by masking");
static_assert(std::atomic<std::size_t>::is_always_lock_free, "the audio thread must not lock");

FrameQueue::FrameQueue() : slots(slotCount) {}

bool FrameQueue::push(const FrameHeader& header, const std::uint8_t* packet,
                      std::size_t size) noexcept
{
    if (size > payloadCapacity || (size > 0 && packet == nullptr))
        return false;
    const auto head = produced.load(std::memory_order_relaxed);
    // Indices only grow; their unsigned difference still counts the unread frames after wrapping,
    // and 128 means no slot is free.
    if (head - consumed.load(std::memory_order_acquire) >= slotCount)
    {
        ringFull.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    auto& slot = slots[head & (slotCount - 1)];
    // Assigns only the FrameHeader base part of the slot.
    static_cast<FrameHeader&>(slot) = header;
    slot.size = static_cast<std::uint16_t>(size);
    if (size > 0)
        std::memcpy(slot.payload.data(), packet, size);
    // Release pairs with drain's acquire, so the worker sees the slot's bytes before the new
    // index.
    produced.store(head + 1, std::memory_order_release);
    return true;
}

std::size_t FrameQueue::size() const noexcept
{
    // The consumer's index first: it never passes the producer's, so this cannot wrap.
    const auto tail = consumed.load(std::memory_order_acquire);
    return produced.load(std::memory_order_acquire) - tail;
}

} // namespace tessarin::ombrant
