#pragma once

#include "bench/support/BenchRig.h"

#include <benchmark/benchmark.h>

namespace tessarin::ombrant::bench
{
// Connects the instance to the receiver; when that fails the benchmark is reported skipped
// with the reason, and the caller returns.
inline bool connectOrSkip(benchmark::State& state, LoopbackReceiver& receiver,
                          StreamingProcessor& rig)
{
    if (receiver.isListening() && rig.connect(receiver, 1))
        return true;
    state.SkipWithError("could not connect on loopback");
    return false;
}
} // namespace tessarin::ombrant::bench
