#include "plugin/CaptureMath.h"

#include <gtest/gtest.h>

#include <vector>

using namespace tessarin::ombrant;

namespace capture = tessarin::ombrant::capture;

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
