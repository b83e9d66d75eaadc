#include "tools/common/AudioTools.h"
#include "tools/common/Correlation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace tessarin::ombrant;

using namespace tessarin::ombrant::tools;

namespace
{
std::vector<float> tone(double frequency, double rate, size_t count, double amplitude = 0.5)
{
    std::vector<float> out(count);
    for (size_t i = 0; i < count; ++i)
        out[i] = (float)(amplitude * std::sin(2.0 * M_PI * frequency * (double)i / rate));
    return out;
}

// Speech-like test signal: noise in bursts with pauses, so a wrong lag cannot look right.
std::vector<float> bursts(size_t count, int seed)
{
    juce::Random random(seed);
    std::vector<float> out(count);
    for (size_t i = 0; i < count; ++i)
        out[i] = ((i / 2400) % 3 == 2) ? 0.0f : random.nextFloat() - 0.5f;
    return out;
}
} // namespace

TEST(Resample, KeepsAToneAndRemovesWhatTheNewRateCannotCarry)
{
    struct Case
    {
        double from, to, frequency;
    };
    for (const auto c : {Case{44100, 48000, 1000}, Case{48000, 44100, 5000},
                         Case{22050, 96000, 3000}, Case{96000, 48000, 15000}})
    {
        SCOPED_TRACE(juce::String(c.from) + " -> " + juce::String(c.to));
        const auto in = tone(c.frequency, c.from, (size_t)c.from / 4);
        const auto out = resample(in.data(), in.size(), c.from, c.to);
        EXPECT_EQ(out.size(), (size_t)std::floor((double)in.size() * c.to / c.from));
        const auto expected = tone(c.frequency, c.to, out.size());
        // Away from the edges, where the filter has whole input on both sides.
        double worst = 0.0;
        for (size_t i = out.size() / 8; i < out.size() * 7 / 8; ++i)
            worst = std::max(worst, (double)std::abs(out[i] - expected[i]));
        EXPECT_LT(worst, 2e-3);
    }

    // 30 kHz at 96 kHz has no place at 48 kHz: it must not fold down into the audible band.
    const auto high = tone(30000, 96000, 48000);
    const auto down = resample(high.data(), high.size(), 96000, 48000);
    double energy = 0.0;
    for (size_t i = down.size() / 8; i < down.size() * 7 / 8; ++i)
        energy += (double)down[i] * down[i];
    EXPECT_LT(std::sqrt(energy / (double)(down.size() * 3 / 4)), 0.005);
}

TEST(Correlation, FindsTheLagInEitherDirectionAndIgnoresGain)
{
    const auto reference = bursts(48000, 1);
    struct Case
    {
        long lag;
        float gain;
    };
    for (const auto c : {Case{1234, 0.5f}, Case{0, 1.0f}, Case{-3000, 2.0f}, Case{47, -1.0f}})
    {
        SCOPED_TRACE(c.lag);
        // received[i] = gain * reference[i - lag], with silence before it when late
        std::vector<float> received(reference.size() + 5000, 0.0f);
        for (size_t i = 0; i < received.size(); ++i)
        {
            const long j = (long)i - c.lag;
            if (j >= 0 && j < (long)reference.size())
                received[i] = c.gain * reference[(size_t)j];
        }
        const auto a = alignAndCorrelate(received, reference, 48000);
        ASSERT_TRUE(a.valid);
        if (c.gain < 0.0f)
        {
            // An inverted copy is a poor match, not a perfect one at some other lag.
            EXPECT_LT(a.correlation, 0.2);
            continue;
        }
        EXPECT_EQ(a.lag, c.lag);
        EXPECT_NEAR(a.correlation, 1.0, 1e-6);
        EXPECT_EQ(a.overlap, (size_t)std::min<long>((long)reference.size() - std::max(0L, -c.lag),
                                                    (long)received.size() - std::max(0L, c.lag)));
    }
}

TEST(Correlation, UnrelatedOrOutOfWindowSignalsDoNotMatch)
{
    const auto reference = bursts(48000, 1);
    EXPECT_LT(std::abs(alignAndCorrelate(bursts(48000, 2), reference, 24000).correlation), 0.1);

    std::vector<float> late(reference.size() + 20000, 0.0f);
    std::copy(reference.begin(), reference.end(), late.begin() + 20000);
    const auto a = alignAndCorrelate(late, reference, 10000);
    ASSERT_TRUE(a.valid);
    EXPECT_LE(std::abs(a.lag), 10000);
    EXPECT_LT(a.correlation, 0.5);

    EXPECT_FALSE(alignAndCorrelate({}, reference, 100).valid);
    EXPECT_FALSE(alignAndCorrelate(std::vector<float>(100, 0.1f), reference, 100).valid)
        << "an overlap below the minimum is no measurement";
}

TEST(Correlation, MeasuresAndUndoesASteadyDifferenceInSpeed)
{
    // Four seconds of low-passed bursts, like speech in its band and its pauses.
    auto reference = bursts(4 * 48000, 3);
    float state = 0.0f;
    for (auto& x : reference)
        x = state += 0.2f * (x - state);

    // The sender makes 558 samples where 557.28 were due (44.1 kHz, 512-sample blocks, the
    // position restarted in every block), then the link adds its delay.
    const double scale = 558.0 / (512.0 * 48000.0 / 44100.0);
    const auto slow = resample(reference.data(), reference.size(), 1.0, scale);
    std::vector<float> received(3000, 0.0f);
    received.insert(received.end(), slow.begin(), slow.end());

    EXPECT_LT(alignAndCorrelate(received, reference, 48000).correlation, 0.6)
        << "a drift this size should defeat a single lag, or this test shows nothing";
    const auto scaled = alignWithTimeScale(received, reference, 48000);
    EXPECT_NEAR(scaled.timeScale, scale, 5e-5);
    EXPECT_GT(scaled.alignment.correlation, 0.98);
    EXPECT_NEAR(scaled.alignment.lag, 3000, 2);
    EXPECT_GE(scaled.windowsUsed, 3);

    // Without drift the plain measurement stands.
    std::vector<float> steady(3000, 0.0f);
    steady.insert(steady.end(), reference.begin(), reference.end());
    const auto plain = alignWithTimeScale(steady, reference, 48000);
    EXPECT_EQ(plain.timeScale, 1.0);
    EXPECT_EQ(plain.alignment.lag, 3000);
    EXPECT_NEAR(plain.alignment.correlation, 1.0, 1e-6);
}
