/*
 * Exercises FrameQueue, a fixed ring of slots holding sequence-numbered packets. Each test pushes
 * frames whose bytes follow from their sequence number, then drains them through a callback that
 * checks every slot against that rule. The tests cover which frames survive a burst, how many a
 * drain reports as skipped, and when push refuses a frame and counts an overrun. They also check
 * that wrapping the ring keeps payloads intact and that a concurrent producer and drainer lose or
 * reorder nothing.
 */
#include "link/FrameQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>
#include <vector>

using namespace tessarin::ombrant;

using tessarin::ombrant::FrameQueue;
using tessarin::ombrant::OpusQueuedFrame;

namespace
{
// A packet whose bytes and length both follow from its sequence number, so a torn or stale slot
// shows.
std::vector<std::uint8_t> packetFor(std::uint32_t sequence)
{
    // Lengths run from 1 to payloadCapacity, so neighbouring sequences differ in size, and
    // sequence 0 gives one byte.
    std::vector<std::uint8_t> packet(1 + sequence % FrameQueue::payloadCapacity);
    for (size_t i = 0; i < packet.size(); ++i)
        packet[i] = static_cast<std::uint8_t>(sequence * 31 + i);
    return packet;
}

bool push(FrameQueue& queue, std::uint32_t sequence)
{
    OpusQueuedFrame header;
    header.sequence = sequence;
    const auto packet = packetFor(sequence);
    return queue.push(header, packet.data(), packet.size());
}

// `skipped` is what drain returns; `intact` turns false for good once any slot's size or bytes
// differ from packetFor.
struct Drained
{
    std::vector<std::uint32_t> sequences;
    size_t skipped = 0;
    bool intact = true;
};

Drained drain(FrameQueue& queue)
{
    Drained out;
    out.skipped = queue.drain(
        [&](const FrameQueue::Slot& slot)
        {
            const auto expected = packetFor(slot.sequence);
            out.intact = out.intact && slot.size == expected.size() &&
                         std::equal(expected.begin(), expected.end(), slot.payload.begin());
            out.sequences.push_back(slot.sequence);
        });
    return out;
}

std::vector<std::uint32_t> range(std::uint32_t first, std::uint32_t last)
{
    // The range is inclusive: range(63, 127) holds 65 values.
    std::vector<std::uint32_t> values(last - first + 1);
    std::iota(values.begin(), values.end(), first);
    return values;
}
} // namespace

TEST(FrameQueue, TheNewest65WaitAndAFullRingDropsTheNewest)
{
    struct Case
    {
        std::uint32_t pushed;
        std::uint32_t firstKept, lastKept;
        std::uint64_t overruns;
    };
    // 128 slots: beyond them the worker is stuck, and frames that cannot be stored are lost.
    for (const auto& c : {Case{1, 0, 0, 0}, Case{65, 0, 64, 0}, Case{66, 1, 65, 0},
                          Case{128, 63, 127, 0}, Case{131, 63, 127, 3}})
    {
        SCOPED_TRACE(c.pushed);
        FrameQueue queue;
        std::uint32_t accepted = 0;
        // For 131 pushes, the first 128 fill the ring and the last 3 are refused as overruns.
        // Drain then delivers the newest 65 (63 to 127) and reports the other 63 as skipped.
        for (std::uint32_t s = 0; s < c.pushed; ++s)
            accepted += push(queue, s) ? 1 : 0;
        EXPECT_EQ(accepted, c.pushed - c.overruns);
        EXPECT_EQ(queue.overruns(), c.overruns);
        const auto drained = drain(queue);
        EXPECT_EQ(drained.sequences, range(c.firstKept, c.lastKept));
        // Every accepted frame is either delivered or skipped.
        EXPECT_EQ(drained.skipped, c.pushed - c.overruns - drained.sequences.size());
        EXPECT_TRUE(drained.intact);
        EXPECT_EQ(queue.size(), 0u);
        // A second drain that finds nothing shows the first one emptied the ring.
        EXPECT_TRUE(drain(queue).sequences.empty());
    }
}

TEST(FrameQueue, WrapsRoundTheRingManyTimesIntact)
{
    FrameQueue queue;
    std::uint32_t next = 0;
    for (int round = 0; round < 1000; ++round)
    {
        const std::uint32_t first = next;
        // Counts cycle through 1 to 70. Above 65 only the newest are kept, and the count never
        // reaches 128, so push is never refused.
        const int count = 1 + round % 70; // sometimes more than may wait
        for (int i = 0; i < count; ++i)
            ASSERT_TRUE(push(queue, next++));
        const auto drained = drain(queue);
        // A round of 70 keeps 65 and skips 5, including any frames left over from earlier rounds.
        const std::uint32_t kept = std::min<std::uint32_t>(count, FrameQueue::maxQueuedFrames);
        ASSERT_EQ(drained.sequences, range(next - kept, next - 1)) << "round " << round;
        ASSERT_EQ(drained.skipped, (size_t)(next - first - kept));
        ASSERT_TRUE(drained.intact);
    }
}

TEST(FrameQueue, PacketsLargerThanASlotAreRefused)
{
    FrameQueue queue;
    OpusQueuedFrame header;
    std::vector<std::uint8_t> packet(FrameQueue::payloadCapacity + 1, 0xAB);
    EXPECT_FALSE(queue.push(header, packet.data(), packet.size()));
    EXPECT_TRUE(queue.push(header, packet.data(), FrameQueue::payloadCapacity));
    // A null pointer with zero length is accepted as an empty frame.
    EXPECT_TRUE(queue.push(header, nullptr, 0));
    EXPECT_EQ(queue.size(), 2u);
    // Refusing an oversized packet does not count as an overrun.
    EXPECT_EQ(queue.overruns(), 0u);
}

TEST(FrameQueue, DrainingWhileProducingLosesOrReordersNothing)
{
    // The audio thread and the worker at full speed: every frame is either delivered intact and
    // in order, skipped by a drain, or refused by a full ring, and the counts add up.
    FrameQueue queue;
    constexpr std::uint32_t total = 200000;
    std::atomic<bool> done{false};
    std::uint64_t refused = 0;
    std::thread producer(
        [&]
        {
            for (std::uint32_t s = 0; s < total; ++s)
                if (!push(queue, s))
                    ++refused;
            done = true;
        });

    size_t delivered = 0, skipped = 0;
    bool ordered = true, intact = true;
    std::int64_t last = -1;
    while (true)
    {
        // `done` is read before draining, so once it is seen true every push has finished and this
        // drain and the size check see the final state.
        const bool finished = done.load();
        const auto drained = drain(queue);
        skipped += drained.skipped;
        intact = intact && drained.intact;
        for (auto s : drained.sequences)
        {
            // The cast lets the starting value of -1 sort below sequence 0.
            ordered = ordered && (std::int64_t)s > last;
            last = s;
        }
        delivered += drained.sequences.size();
        if (finished && queue.size() == 0)
            break;
    }
    producer.join();
    EXPECT_TRUE(ordered);
    EXPECT_TRUE(intact);
    // Each of the total frames is counted exactly once: delivered, skipped or refused.
    EXPECT_EQ(delivered + skipped + refused, (size_t)total);
    EXPECT_EQ(refused, queue.overruns());
    // The loop must really deliver something, or the ordering and intact checks would pass
    // vacuously.
    EXPECT_GT(delivered, 0u);
}
