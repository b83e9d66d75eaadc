#pragma once

#include "tools/common/RunningStats.h"

#include <cmath>
#include <cstdint>

namespace tessarin::ombrant::runner
{

// The schedule of a sound card's callbacks: block k is due k * blockSize / sampleRate after
// the start. Deadlines are computed from the start rather than from the previous block, so
// one late block delays nothing after it and the stream never drifts from the clock.
class BlockPacer
{
public:
    BlockPacer(double sampleRate, int blockSize) : rate(sampleRate), block(blockSize) {}

    std::int64_t deadlineNs(std::uint64_t index) const
    {
        return (std::int64_t)std::llround((double)index * block * 1.0e9 / rate);
    }

    double periodMs() const { return block * 1000.0 / rate; }

    // Times in nanoseconds since the start: when the block began and finished processing.
    void record(std::uint64_t index, std::int64_t startedNs, std::int64_t finishedNs)
    {
        ++blocks;
        const double lateness = (double)(startedNs - deadlineNs(index)) / 1.0e6;
        if (blocks == 1 || lateness > latenessMs.max())
            worstLatenessAtS = (double)deadlineNs(index) / 1.0e9;
        latenessMs.add(lateness);
        processingMs.add((double)(finishedNs - startedNs) / 1.0e6);
        // The block was not ready when the card wanted the next one: an audible drop-out.
        if (finishedNs > deadlineNs(index + 1))
            ++overruns;
    }

    std::uint64_t blocks = 0;
    std::uint64_t overruns = 0;
    tools::RunningStats latenessMs;
    tools::RunningStats processingMs;
    double worstLatenessAtS = 0.0; // when the latest block was due

private:
    double rate;
    int block;
};

} // namespace tessarin::ombrant::runner
