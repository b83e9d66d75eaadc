/*
 * Drives AckStallWatch through tables of timed samples, each giving the bytes not yet acknowledged
 * and the time since the last ACK. After every sample it checks both the verdict that sample
 * returns and the one stalled() reports afterwards. A second test checks how often sampleDue lets
 * the socket be asked.
 */
#include "link/AckStallWatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tessarin::ombrant;

// Each case starts a fresh watch, so a verdict depends only on the samples before it in that case.
// The ten seconds count from the later of the last ACK and the moment bytes became outstanding. In
// the quiet-spell case sinceAckMs is already 60000, but bytes appear only at 250, so the stall
// comes at 10250. In the ACK case the count restarts at 9250 and the stall comes at 19250. The
// second case shows that a stall, once reached, holds even when a later sample reports nothing
// outstanding.
TEST(AckStallWatch, StallsOnlyAfterTenSecondsWithoutAnAckForBytesOutstanding)
{
    struct Sample
    {
        double atMs;
        std::uint32_t unacked;
        double sinceAckMs;
        bool stalled;
    };
    struct Case
    {
        const char* what;
        std::vector<Sample> samples;
    };
    const std::vector<Case> cases{
        {"ACKs keep coming while audio flows",
         {{0, 2, 10, false}, {5000, 3, 15, false}, {20000, 1, 5, false}, {60000, 2, 20, false}}},
        {"the path dies under a stream: stalled at ten seconds, and stays so",
         {{0, 0, 5, false},
          {1000, 3, 0, false},
          {10999, 40, 9999, false},
          {11000, 41, 10000, true},
          {11250, 0, 0, true}}},
        {"a long quiet spell before the bytes were sent does not count",
         {{0, 0, 60000, false},
          {250, 1, 60250, false},
          {10000, 5, 70000, false},
          {10250, 5, 70250, true}}},
        {"an ACK starts the count again",
         {{0, 2, 0, false},
          {9000, 8, 9000, false},
          {9250, 7, 0, false},
          {19000, 9, 9750, false},
          {19250, 9, 10000, true}}},
        {"bytes all acknowledged end the outstanding spell",
         {{0, 1, 30000, false},
          {5000, 0, 100, false},
          {20000, 1, 15000, false},
          {29750, 2, 24750, false},
          {30000, 2, 25000, true}}},
        {"nothing outstanding is never a stall, however long the silence",
         {{0, 0, 0, false}, {30000, 0, 30000, false}, {600000, 0, 600000, false}}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        AckStallWatch watch;
        for (const auto& s : c.samples)
        {
            SCOPED_TRACE(s.atMs);
            EXPECT_EQ(watch.sample(s.atMs, s.unacked, s.sinceAckMs), s.stalled);
            EXPECT_EQ(watch.stalled(), s.stalled);
        }
    }
}

// sampleDue is true before any sample. After that it is true only once sampleIntervalMs has passed
// since the last sample's time: with a sample at 1000, 1000 + interval - 1 is not due and 1000 +
// interval is.
TEST(AckStallWatch, AsksTheSocketAFewTimesASecond)
{
    AckStallWatch watch;
    EXPECT_TRUE(watch.sampleDue(0));
    watch.sample(1000, 0, 0);
    EXPECT_FALSE(watch.sampleDue(1000));
    EXPECT_FALSE(watch.sampleDue(1000 + AckStallWatch::sampleIntervalMs - 1));
    EXPECT_TRUE(watch.sampleDue(1000 + AckStallWatch::sampleIntervalMs));
}
