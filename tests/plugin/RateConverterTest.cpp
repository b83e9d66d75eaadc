/*
 * Checks the converter that brings host-rate audio to 48 kHz. At other rates it reports a latency
 * under 96 samples, and an impulse lands exactly that far behind its ideal 48 kHz position,
 * however the input is chunked. At 48 kHz it copies, taking only as much input as there is room
 * for.
 */
#include "plugin/RateConverter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace tessarin::ombrant;

using tessarin::ombrant::RateConverter;

TEST(RateConverter, AnImpulseComesOutAfterTheReportedLatency)
{
    // Chunk sizes from 1 to 4096 so the impulse's position cannot depend on block boundaries.
    const std::vector<int> chunks{100, 1, 37, 512, 4096, 3};
    for (const int rate : {22050, 44100, 88200, 96000, 192000})
    {
        SCOPED_TRACE(::testing::Message() << rate << " Hz");
        RateConverter converter;
        ASSERT_TRUE(converter.prepare(rate));
        EXPECT_FALSE(converter.isPassThrough());
        EXPECT_GT(converter.getLatency(), 0);
        EXPECT_LT(converter.getLatency(), 96); // under 2 ms

        // The impulse sits 0.1 s in, which is 4800 samples at 48 kHz.
        std::vector<float> input((size_t)rate / 2, 0.0f);
        input[(size_t)rate / 10] = 1.0f;
        // Converted length plus 64 samples of slack.
        std::vector<float> output(input.size() * 48000 / (size_t)rate + 64);
        size_t taken = 0, made = 0;
        for (size_t c = 0; taken < input.size(); ++c)
        {
            const int n =
                (int)std::min<size_t>((size_t)chunks[c % chunks.size()], input.size() - taken);
            int used = 0;
            const int out = converter.process(input.data() + taken, n, output.data() + made,
                                              (int)(output.size() - made), used);
            // With room to spare each call must take the whole chunk, and output must stay within
            // maxOutputFor.
            ASSERT_EQ(used, n);
            ASSERT_LE(out, converter.maxOutputFor(n));
            taken += (size_t)used;
            made += (size_t)out;
        }
        output.resize(made);
        const auto peak =
            std::max_element(output.begin(), output.end(),
                             [](float a, float b) { return std::abs(a) < std::abs(b); });
        // At 44100 Hz the impulse sits at input 4410, which is 0.1 s, so 4800 at 48 kHz; latency
        // is added on top.
        EXPECT_EQ(peak - output.begin(), 4800 + converter.getLatency());
    }
}

TEST(RateConverter, At48kHzItOnlyCopies)
{
    RateConverter converter;
    ASSERT_TRUE(converter.prepare(48000.0));
    EXPECT_TRUE(converter.isPassThrough());
    EXPECT_EQ(converter.getLatency(), 0);
    const std::vector<float> input{0.25f, -1.0f, 1e-30f, 0.5f};
    // Room for three samples while four are offered.
    std::vector<float> output(3);
    int used = 0;
    EXPECT_EQ(converter.process(input.data(), 4, output.data(), 3, used), 3);
    EXPECT_EQ(used, 3); // the rest waits for room
    EXPECT_EQ(output, std::vector<float>(input.begin(), input.begin() + 3));
}
