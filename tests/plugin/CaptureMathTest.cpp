#include "plugin/CaptureMath.h"

#include <gtest/gtest.h>

#include <numeric>

namespace capture = tessarin::ombrant::capture;

TEST(CaptureMath, ZeroOrderHoldCountsAndPicks)
{
    struct Case
    {
        double rate;
        int block;
        size_t count;
        std::vector<float> firstIndices;
        float lastIndex;
    };
    const std::vector<Case> cases{
        {48000.0, 480, 480, {0, 1, 2}, 479},
        {96000.0, 512, 256, {0, 2, 4}, 510},
        {44100.0, 512, 558, {0, 0, 1, 2, 3}, 511},
        {44100.0, 441, 481, {0, 0, 1, 2}, 440},
        {48000.0 * 1.001, 512, 512, {0, 1, 2}, 511},    // inside the tolerance: unchanged
        {48000.0 * 0.999, 512, 513, {0, 0, 1, 2}, 511}, // just outside it: resampled
        {22050.0, 64, 140, {0, 0, 0, 1, 1}, 63},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << c.rate << " Hz, " << c.block);
        std::vector<float> input((size_t)c.block);
        std::iota(input.begin(), input.end(), 0.0f);
        std::vector<float> out;
        out.reserve(4096);
        const double ratio = c.rate / capture::codecRate;
        capture::appendResampled(input.data(), c.block, ratio, out);
        EXPECT_EQ(out.size(), c.count);
        EXPECT_EQ(capture::resampledCount(c.block, ratio), c.count);
        ASSERT_GE(out.size(), c.firstIndices.size());
        EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + (long)c.firstIndices.size()),
                  c.firstIndices);
        EXPECT_EQ(out.back(), c.lastIndex);
    }
}

TEST(CaptureMath, ResamplerStopsAtCapacityInsteadOfGrowing)
{
    std::vector<float> input(512, 1.0f);
    std::vector<float> out;
    out.reserve(100);
    const auto* storage = out.data();
    capture::appendResampled(input.data(), 512, 44100.0 / 48000.0, out);
    EXPECT_EQ(out.size(), 100u);
    EXPECT_EQ(out.data(), storage);
}

TEST(CaptureMath, LevelRules)
{
    // A new peak is taken at once; a lower one is approached by 0.88 / 0.12.
    EXPECT_EQ(capture::activeLevel(0.2f, 0.7f), 0.7f);
    EXPECT_EQ(capture::activeLevel(0.5f, 0.5f), 0.5f);
    EXPECT_FLOAT_EQ(capture::activeLevel(0.5f, 0.1f), 0.5f * 0.88f + 0.1f * 0.12f);
    EXPECT_FLOAT_EQ(capture::activeLevel(1.0f, 0.0f), 0.88f);
    // Idle: 0.82 per block, exactly 0 at or below 0.0005.
    EXPECT_FLOAT_EQ(capture::idleLevel(0.5f), 0.41f);
    EXPECT_EQ(capture::idleLevel(0.0005f), 0.0f);
    EXPECT_GT(capture::idleLevel(0.00051f), 0.0f);
    float level = 1.0f;
    int blocks = 0;
    while (level > 0.0f && blocks < 100)
    {
        level = capture::idleLevel(level);
        ++blocks;
    }
    EXPECT_EQ(level, 0.0f);
    EXPECT_EQ(blocks, 40); // 0.82^39 is the first power at or below 0.0005
}

TEST(CaptureMath, MonoMix)
{
    const float left[] = {0.5f, -1.0f, 0.25f};
    const float right[] = {-0.5f, 1.0f, 0.75f};
    float mono[3];
    capture::mixToMono(left, right, 3, mono);
    EXPECT_EQ(std::vector<float>(mono, mono + 3), (std::vector<float>{0.0f, 0.0f, 0.5f}));
    EXPECT_EQ(capture::peakOf(mono, 3), 0.5f);
    capture::mixToMono(left, nullptr, 3, mono);
    EXPECT_EQ(std::vector<float>(mono, mono + 3), (std::vector<float>{0.5f, -1.0f, 0.25f}));
    EXPECT_EQ(capture::peakOf(mono, 3), 1.0f);
}
