#include "link/ReceiveBuffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

using namespace tessarin::ombrant;

namespace
{
std::uint8_t patternAt(std::size_t i)
{
    return static_cast<std::uint8_t>(i * 7 + i / 4093);
}
} // namespace

TEST(ReceiveBuffer, GivesMemoryBackOnceALargeFrameHasBeenHandled)
{
    struct Case
    {
        const char* what;
        std::size_t frame; // bytes of the frame that is cut off, its length field included
        std::size_t next;  // bytes of the following frame that came in the same read
    };
    const Case cases[] = {
        {"the largest legal frame", 4 + 0x800000, 0},
        {"the largest legal frame and the start of the next", 4 + 0x800000, 4000},
        {"a 1 MiB frame and a few bytes", (1 << 20) + 5, 10},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        // As the worker takes it: 4 KiB reads, the frame cut off once it is all there.
        ReceiveBuffer buffer;
        std::vector<std::uint8_t> read(4096);
        const auto total = c.frame + c.next;
        for (std::size_t at = 0; at < total;)
        {
            const auto size = std::min(read.size(), total - at);
            for (std::size_t i = 0; i < size; ++i)
                read[i] = patternAt(at + i);
            buffer.append(read.data(), size);
            at += size;
            ASSERT_LE(buffer.capacity(), ReceiveBuffer::limit) << "after " << at << " bytes";
        }
        EXPECT_GE(buffer.highWater(), total);

        buffer.consume(c.frame);
        EXPECT_LE(buffer.capacity(), ReceiveBuffer::keptCapacity);
        EXPECT_GE(buffer.highWater(), total) << "the figure keeps the largest size reached";
        // What is left of the next frame has moved to the front intact.
        ASSERT_EQ(buffer.size(), c.next);
        bool intact = true;
        for (std::size_t i = 0; i < c.next; ++i)
            intact = intact && buffer.data()[i] == patternAt(c.frame + i);
        EXPECT_TRUE(intact);

        buffer.clear();
        EXPECT_EQ(buffer.size(), 0u);
        EXPECT_EQ(buffer.capacity(), 0u);
    }
}
