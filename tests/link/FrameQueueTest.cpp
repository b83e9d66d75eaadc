#include "support/OmbrantClientProbe.h"

#include <gtest/gtest.h>

#include <numeric>

namespace
{
using Frame = OmbrantClient::OpusQueuedFrame;

Frame makeFrame(std::uint32_t sequence)
{
    Frame frame;
    frame.sequence = sequence;
    frame.payload = {static_cast<std::uint8_t>(sequence), 0xFC};
    return frame;
}

std::vector<std::uint32_t> sequencesOf(const std::vector<Frame>& frames)
{
    std::vector<std::uint32_t> sequences;
    for (const auto& frame : frames)
        sequences.push_back(frame.sequence);
    return sequences;
}

std::vector<std::uint32_t> range(std::uint32_t first, std::uint32_t last)
{
    std::vector<std::uint32_t> values(last - first + 1);
    std::iota(values.begin(), values.end(), first);
    return values;
}

void enqueue(OmbrantClient& client, std::uint32_t first, std::uint32_t last)
{
    for (auto sequence = first; sequence <= last; ++sequence)
        client.queueAudioFrame(makeFrame(sequence));
}
} // namespace

TEST(FrameQueue, UndrainedQueueKeepsTheNewest65InOrder)
{
    struct Case
    {
        std::uint32_t enqueued;
        std::uint32_t firstKept;
    };
    for (const auto& c : {Case{65, 0}, Case{66, 1}, Case{70, 5}})
    {
        SCOPED_TRACE(c.enqueued);
        OmbrantClient client;
        enqueue(client, 0, c.enqueued - 1);
        EXPECT_EQ(sequencesOf(OmbrantClientProbe::drain(client)),
                  range(c.firstKept, c.enqueued - 1));
    }
}

TEST(FrameQueue, DrainTakesEverythingAndLaterFramesStartANewBatch)
{
    OmbrantClient client;
    std::vector<Frame> batch;

    enqueue(client, 0, 2);
    OmbrantClientProbe::drainInto(client, batch);
    EXPECT_EQ(sequencesOf(batch), range(0, 2));

    // Arrivals after the drain go to the queue, not into the batch being sent.
    enqueue(client, 3, 4);
    EXPECT_EQ(sequencesOf(batch), range(0, 2));

    // Draining into the same vector again never hands the earlier batch back.
    OmbrantClientProbe::drainInto(client, batch);
    EXPECT_EQ(sequencesOf(batch), range(3, 4));

    OmbrantClientProbe::drainInto(client, batch);
    EXPECT_TRUE(batch.empty());

    // The eviction count starts again after a drain: 65 fresh frames all stay.
    enqueue(client, 100, 164);
    EXPECT_EQ(sequencesOf(OmbrantClientProbe::drain(client)), range(100, 164));
}

TEST(FrameQueue, FramesComeOutExactlyAsQueued)
{
    OmbrantClient client;
    juce::Random random(7);
    std::vector<std::vector<std::uint8_t>> packets;
    for (const auto size : {1, 4000, 173})
    {
        std::vector<std::uint8_t> packet(static_cast<size_t>(size));
        random.fillBitsRandomly(packet.data(), packet.size());
        packets.push_back(packet);

        Frame frame;
        frame.sampleRate = 48000;
        frame.channels = 1;
        frame.frameSamples = 960;
        frame.sequence = 0xFFFFFFFFu - static_cast<std::uint32_t>(size);
        frame.payload = packet;
        client.queueAudioFrame(std::move(frame));
    }

    const auto drained = OmbrantClientProbe::drain(client);
    ASSERT_EQ(drained.size(), packets.size());
    for (size_t i = 0; i < drained.size(); ++i)
    {
        EXPECT_EQ(drained[i].payload, packets[i]);
        EXPECT_EQ(drained[i].sequence, 0xFFFFFFFFu - static_cast<std::uint32_t>(packets[i].size()));
        EXPECT_EQ(drained[i].sampleRate, 48000);
        EXPECT_EQ(drained[i].channels, 1);
        EXPECT_EQ(drained[i].frameSamples, 960);
    }
}
