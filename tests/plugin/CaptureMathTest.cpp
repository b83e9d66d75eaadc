#include "plugin/CaptureMath.h"

#include <gtest/gtest.h>

#include <iterator>
#include <vector>

using namespace tessarin::ombrant;

namespace capture = tessarin::ombrant::capture;

TEST(CaptureMath, LevelRules)
{
    // A meter run block by block from silence, each level worked out by hand: a peak at or
    // above the level is taken at once; a lower one is approached as 0.88 of the level plus 0.12
    // of the peak; an idle block leaves 0.82 of the level.
    struct Block
    {
        bool active;
        float peak;
        float level; // after the block
    };
    const Block blocks[] = {
        {true, 0.5f, 0.5f},         // a first peak, taken at once
        {true, 0.1f, 0.452f},       // 0.44 + 0.012
        {true, 0.1f, 0.40976f},     // 0.39776 + 0.012
        {true, 0.0f, 0.3605888f},   // 0.40976 * 0.88
        {true, 0.8f, 0.8f},         // a higher peak, taken at once
        {true, 0.2f, 0.728f},       // 0.704 + 0.024
        {false, 0.0f, 0.59696f},    // 0.728 * 0.82
        {false, 0.0f, 0.4895072f},  // 0.59696 * 0.82
        {true, 0.3f, 0.466766336f}, // 0.430766336 + 0.036
        {true, 0.9f, 0.9f},         // from a decayed level, a new peak is still taken at once
    };

    float level = 0.0f;
    for (size_t i = 0; i < std::size(blocks); ++i)
    {
        const auto& b = blocks[i];
        level = b.active ? capture::activeLevel(level, b.peak) : capture::idleLevel(level);
        EXPECT_NEAR(level, b.level, 1e-6f) << "block " << i;
    }
    EXPECT_EQ(capture::activeLevel(0.2f, 0.7f), 0.7f);
    EXPECT_EQ(capture::activeLevel(0.5f, 0.5f), 0.5f);
    EXPECT_FLOAT_EQ(capture::activeLevel(1.0f, 0.0f), 0.88f);

    // Idle, the level drops to exactly 0 once it is at or below 0.0005.
    EXPECT_EQ(capture::idleLevel(0.0005f), 0.0f);
    EXPECT_GT(capture::idleLevel(0.00051f), 0.0f);
    level = 1.0f;
    int idleBlocks = 0;
    while (level > 0.0f && idleBlocks < 100)
    {
        level = capture::idleLevel(level);
        ++idleBlocks;
    }
    EXPECT_EQ(level, 0.0f);
    EXPECT_EQ(idleBlocks, 40); // 0.82^38 = 0.00053 and 0.82^39 = 0.00044: one more block to 0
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
