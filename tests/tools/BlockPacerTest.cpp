/*
 * Checks that BlockPacer measures each block against a deadline counted from the start of the run.
 * One very late block therefore neither shifts later deadlines nor adds more than one overrun.
 */
#include "tools/ombrant-run/BlockPacer.h"

#include <gtest/gtest.h>

using namespace tessarin::ombrant;

using tessarin::ombrant::runner::BlockPacer;

TEST(BlockPacer, DeadlinesComeFromTheStartSoALateBlockShiftsNothing)
{
    BlockPacer pacer(44100.0, 1024);
    // 1024 / 44100 s is not a whole number of nanoseconds: summing rounded periods would drift.
    EXPECT_EQ(pacer.deadlineNs(44100), 1024LL * 1000000000LL);
    // Summing 44100 rounded periods of 23219955 ns would give 1024000015500 ns, which is 15500 ns
    // past the exact value checked above.
    EXPECT_EQ(pacer.deadlineNs(1), 23219955);

    const std::int64_t period = pacer.deadlineNs(1);
    pacer.record(0, 100000, 200000);
    pacer.record(1, period + 3 * period / 2, period + 3 * period / 2 + 100000); // very late
    pacer.record(2, pacer.deadlineNs(2) + 50000, pacer.deadlineNs(2) + 60000);  // back on time
    pacer.record(3, pacer.deadlineNs(3), pacer.deadlineNs(4) - 1);              // just in time

    EXPECT_EQ(pacer.blocks, 4u);
    EXPECT_EQ(pacer.overruns, 1u) << "only the block finished after the next one was due";
    EXPECT_NEAR(pacer.latenessMs.max(), 1.5 * period / 1e6, 1e-3);
    EXPECT_DOUBLE_EQ(pacer.worstLatenessAtS, period / 1e9);
    EXPECT_NEAR(pacer.latenessMs.min(), 0.0, 1e-9);
    EXPECT_NEAR(pacer.processingMs.max(), period / 1e6, 1e-3);
}
