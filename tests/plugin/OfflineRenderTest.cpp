// An export or a bounce runs the processor faster than real time: none of it may reach the
// live intercom, and the stream picks up cleanly once the DAW plays live again.
#include "plugin/CapturePipeline.h"
#include "support/ConnectedProcessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

using namespace tessarin::ombrant;

namespace
{
constexpr double rate = 44100.0; // the converter runs too, so its history matters
constexpr int block = 441;

// Each stretch its own sound, so that a frame carrying another stretch's samples shows.
std::vector<float> toneAt(double hz, double seconds)
{
    std::vector<float> out((size_t)(rate * seconds));
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = 0.5f * (float)std::sin(2.0 * 3.14159265358979 * hz * (double)i / rate);
    return out;
}

// Hands `signal` to the processor block by block, checking that every block comes out as it
// went in; reads the host as it goes, so the client's ring never evicts.
void play(ConnectedProcessor& rig, const std::vector<float>& signal)
{
    auto& processor = rig.processor();
    juce::AudioBuffer<float> buffer(2, block);
    juce::MidiBuffer midi;
    for (size_t start = 0; start + block <= signal.size(); start += block)
    {
        for (int ch = 0; ch < 2; ++ch)
            buffer.copyFrom(ch, 0, signal.data() + start, block);
        processor.processBlock(buffer, midi);
        for (int ch = 0; ch < 2; ++ch)
            ASSERT_EQ(std::memcmp(buffer.getReadPointer(ch), signal.data() + start,
                                  sizeof(float) * block),
                      0)
                << "the block at " << start << " was changed";
        const auto sent = processor.getCapturePipeline().getNextSequence();
        if (sent >= rig.received().size() + 40)
            rig.receiveAudio(sent - 20);
    }
}
} // namespace

TEST(OfflineRender, NothingLeavesWhileRenderingAndStreamingResumesAfresh)
{
    ConnectedProcessor rig(rate, block);
    ASSERT_TRUE(rig.isReady());
    auto& processor = rig.processor();
    const auto& capture = processor.getCapturePipeline();

    // Live: one second streams, and leaves part of a frame waiting.
    play(rig, toneAt(440.0, 1.01));
    const auto sequence = capture.getNextSequence();
    ASSERT_GE(sequence, 49u);
    ASSERT_EQ(rig.receiveAudio(sequence).size(), sequence);
    ASSERT_GT(capture.getPendingSize(), 0u);
    const auto pending = capture.getPendingSize();
    const float level = processor.getInputLevel();
    ASSERT_GT(level, 0.4f);

    // Five seconds rendered offline: passed through, and nothing captured, queued or sent.
    processor.setNonRealtime(true);
    play(rig, toneAt(3000.0, 0.01));
    EXPECT_FLOAT_EQ(processor.getInputLevel(), level * 0.82f);
    play(rig, toneAt(3000.0, 5.0));
    EXPECT_EQ(processor.getInputLevel(), 0.0f);
    EXPECT_EQ(capture.getNextSequence(), sequence);
    EXPECT_EQ(capture.getPendingSize(), pending);
    EXPECT_EQ(rig.receiveAudio(sequence + 1, 500).size(), sequence);

    // Live again: the stream goes on with the next sequence number and nothing of before the
    // render in it, frame for frame what a fresh pipeline makes of the same audio.
    processor.setNonRealtime(false);
    const auto after = toneAt(700.0, 1.0);
    play(rig, after);
    EXPECT_GT(processor.getInputLevel(), 0.4f);
    CapturePipeline fresh;
    fresh.prepare(rate, block);
    struct Keep : FrameSink
    {
        void frameReady(std::uint32_t, const std::uint8_t* packet,
                        std::size_t size) noexcept override
        {
            packets.emplace_back(reinterpret_cast<const char*>(packet), size);
        }
        std::vector<std::string> packets;
    } expected;
    for (size_t start = 0; start + block <= after.size(); start += block)
        fresh.process(after.data() + start, after.data() + start, block, expected);
    ASSERT_GE(expected.packets.size(), 49u);
    const auto& frames = rig.receiveAudio(sequence + expected.packets.size());
    ASSERT_EQ(frames.size(), sequence + expected.packets.size());
    for (size_t i = 0; i < frames.size(); ++i)
        ASSERT_EQ(frames[i].sequence, i);
    size_t unlike = 0;
    for (size_t f = 0; f < expected.packets.size(); ++f)
        unlike += frames[sequence + f].packet != expected.packets[f] ? 1 : 0;
    EXPECT_EQ(unlike, 0u) << "of " << expected.packets.size() << " frames";
}
