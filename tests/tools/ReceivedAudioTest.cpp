/*
 * Feeds ReceivedAudio real Opus packets under chosen sequence numbers and arrival times, then
 * checks its counters and the samples its callback receives. Each frame holds a place on the
 * timeline. Missing frames come out as silence. Repeats, frames behind the newest one and jumps
 * too far to fill add no samples.
 */
#include "tools/ombrant-testhost/ReceivedAudio.h"

#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>
#include <vector>

using namespace tessarin::ombrant;

using tessarin::ombrant::FrameCodec;
using tessarin::ombrant::testhost::AudioStats;
using tessarin::ombrant::testhost::ReceivedAudio;

namespace
{
constexpr int frame = ReceivedAudio::frameSamples;

// 48 kHz mono with frameSamples samples per frame; the mismatch test sends a different header to
// be counted.
FrameCodec::AudioHeader header(std::uint32_t sequence)
{
    return {48000, 1, (std::uint16_t)frame, sequence};
}

// Real Opus packets of a 440 Hz tone, one per 20 ms frame.
std::vector<std::vector<std::uint8_t>> encodeTone(int frames)
{
    int error = 0;
    auto* encoder = opus_encoder_create(48000, 1, OPUS_APPLICATION_AUDIO, &error);
    std::vector<std::vector<std::uint8_t>> packets;
    std::vector<float> pcm(frame);
    for (int f = 0; f < frames; ++f)
    {
        // The phase runs on from frame to frame, so the packets join into one continuous tone.
        for (int i = 0; i < frame; ++i)
            pcm[(size_t)i] = 0.5f * (float)std::sin(2.0 * M_PI * 440.0 * (f * frame + i) / 48000.0);
        std::vector<std::uint8_t> packet(4000);
        const int n = opus_encode_float(encoder, pcm.data(), frame, packet.data(), 4000);
        // A failed encode returns a negative count and leaves an empty packet.
        packet.resize((size_t)std::max(n, 0));
        packets.push_back(packet);
    }
    opus_encoder_destroy(encoder);
    return packets;
}

// Root mean square of samples from begin up to, but not including, end.
double rms(const std::vector<float>& samples, size_t begin, size_t end)
{
    double sum = 0.0;
    for (size_t i = begin; i < end; ++i)
        sum += (double)samples[i] * samples[i];
    return std::sqrt(sum / (double)(end - begin));
}
} // namespace

TEST(ReceivedAudio, CountsGapsRepeatsAndLateFramesInArrivalOrder)
{
    struct Case
    {
        const char* what;
        std::vector<std::uint32_t> arrivals;
        std::uint64_t gaps, missing, duplicates, late, jumps, framesWritten;
        std::uint32_t first, last;
    };
    // In "two holes", frames 2, 3 and 6 are missing: three silent frames fill them, so 5 arrivals
    // write 8 frames. In "hole across the wrap", 0 is missing between 0xFFFFFFFF and 1, giving 3
    // frames. In "jump too far to fill", 100000 counts as a jump with nothing filled, so 4 frames.
    const Case cases[] = {
        {"in order", {0, 1, 2, 3}, 0, 0, 0, 0, 0, 4, 0, 3},
        {"starts anywhere", {700, 701}, 0, 0, 0, 0, 0, 2, 700, 701},
        {"two holes", {0, 1, 4, 5, 7}, 2, 3, 0, 0, 0, 8, 0, 7},
        {"repeated frame", {0, 1, 1, 2}, 0, 0, 1, 0, 0, 3, 0, 2},
        {"late frame after its hole", {0, 2, 1, 3}, 1, 1, 0, 1, 0, 4, 0, 3},
        {"older than the first", {5, 6, 4}, 0, 0, 0, 1, 0, 2, 5, 6},
        {"counter wraps", {0xFFFFFFFEu, 0xFFFFFFFFu, 0, 1}, 0, 0, 0, 0, 0, 4, 0xFFFFFFFEu, 1},
        {"hole across the wrap", {0xFFFFFFFFu, 1}, 1, 1, 0, 0, 0, 3, 0xFFFFFFFFu, 1},
        {"jump too far to fill", {0, 1, 100000, 100001}, 0, 0, 0, 0, 1, 4, 0, 100001},
    };
    const auto packets = encodeTone(1);
    for (const auto& c : cases)
    {
        std::uint64_t written = 0;
        ReceivedAudio audio([&](const float*, int count) { written += (std::uint64_t)count; });
        double t = 0.0;
        // Arrivals are always 20 ms apart, so cases differ only in their sequence numbers.
        for (const auto sequence : c.arrivals)
            audio.addFrame(header(sequence), packets[0].data(), packets[0].size(), t += 20.0);
        const auto& s = audio.stats();
        SCOPED_TRACE(c.what);
        EXPECT_EQ(s.frames, c.arrivals.size());
        EXPECT_EQ(s.sequenceGaps, c.gaps);
        EXPECT_EQ(s.missingFrames, c.missing);
        EXPECT_EQ(s.duplicateFrames, c.duplicates);
        EXPECT_EQ(s.outOfOrderFrames, c.late);
        EXPECT_EQ(s.sequenceJumps, c.jumps);
        EXPECT_EQ(s.firstSequence, c.first);
        EXPECT_EQ(s.lastSequence, c.last);
        EXPECT_EQ(written, c.framesWritten * frame);
        EXPECT_EQ(s.samplesWritten, written);
        EXPECT_EQ(s.decodeErrors, 0u);
    }
}

TEST(ReceivedAudio, DecodesInPlaceAndFillsMissingFramesWithSilence)
{
    const auto packets = encodeTone(12);
    std::vector<float> out;
    ReceivedAudio audio([&](const float* samples, int count)
                        { out.insert(out.end(), samples, samples + count); });
    for (std::uint32_t seq = 0; seq < 12; ++seq)
        if (seq != 5 && seq != 6)
            audio.addFrame(header(seq), packets[seq].data(), packets[seq].size(), seq * 20.0);

    ASSERT_EQ(out.size(), 12u * frame);
    // Frames 5 and 6 never arrive and come out as exact zeros; a sine of amplitude 0.5 has an RMS
    // of about 0.354.
    EXPECT_EQ(rms(out, 5 * frame, 7 * frame), 0.0);
    // The tone comes back at its level on both sides of the hole (past the codec's start-up).
    EXPECT_NEAR(rms(out, 2 * frame, 5 * frame), 0.5 / std::sqrt(2.0), 0.05);
    EXPECT_NEAR(rms(out, 8 * frame, 12 * frame), 0.5 / std::sqrt(2.0), 0.05);
}

TEST(ReceivedAudio, AnUndecodablePacketKeepsItsPlaceOnTheTimeline)
{
    const auto packets = encodeTone(3);
    std::vector<float> out;
    ReceivedAudio audio([&](const float* samples, int count)
                        { out.insert(out.end(), samples, samples + count); });
    const std::uint8_t garbage[] = {0xFF, 0xFF, 0xFF};
    audio.addFrame(header(0), packets[0].data(), packets[0].size(), 0.0);
    // The garbage packet and the empty packet both count as decode errors, yet each still takes
    // one frame. The fourth frame's header counts as a mismatch, so four frames come out with no
    // gap.
    audio.addFrame(header(1), garbage, sizeof(garbage), 20.0);
    audio.addFrame(header(2), nullptr, 0, 40.0);
    audio.addFrame({44100, 2, 480, 3}, packets[1].data(), packets[1].size(), 60.0);
    const auto& s = audio.stats();
    EXPECT_EQ(s.decodeErrors, 2u);
    EXPECT_EQ(s.headerMismatches, 1u);
    EXPECT_EQ(s.sequenceGaps, 0u);
    EXPECT_EQ(out.size(), 4u * frame);
}

TEST(ReceivedAudio, JitterIsZeroOnTheFrameClockAndGrowsWithBursts)
{
    const auto packets = encodeTone(1);
    ReceivedAudio steady([](const float*, int) {});
    ReceivedAudio bursty([](const float*, int) {});
    for (std::uint32_t seq = 0; seq < 90; ++seq)
    {
        steady.addFrame(header(seq), packets[0].data(), packets[0].size(), 5.0 + seq * 20.0);
        // Three frames at once every 60 ms, the way a worker pass drains its queue.
        bursty.addFrame(header(seq), packets[0].data(), packets[0].size(), (seq / 3) * 60.0);
    }
    EXPECT_NEAR(steady.stats().jitterMs, 0.0, 1e-9);
    EXPECT_NEAR(steady.stats().interArrivalMs.mean(), 20.0, 1e-9);
    EXPECT_GT(bursty.stats().jitterMs, 20.0);
    EXPECT_LT(bursty.stats().jitterMs, 35.0);
    // Sequences 0 to 2 arrive at 0 ms, 3 to 5 at 60 ms and so on, giving gaps of 60, 0 and 0 ms,
    // hence the maximum of 60.
    EXPECT_NEAR(bursty.stats().interArrivalMs.max(), 60.0, 1e-9);
}
