// processBlock with Transmit on and the link up, against the codec alone on the same frames.
#include "bench/support/BenchRig.h"
#include "bench/support/ConnectOrSkip.h"
#include "link/WakeSignal.h"

#include <benchmark/benchmark.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

namespace
{
using namespace tessarin::ombrant;
using namespace tessarin::ombrant::bench;

void sleepFor(std::int64_t ns)
{
    std::this_thread::sleep_for(std::chrono::nanoseconds(ns));
}

// One iteration is about one second of audio; "Time" is the processor's cost per second of
// audio. The same audio also goes through a rate converter and libopus alone, so the ratio
// compares the plug-in with the work it cannot avoid, on identical audio in the same run.
void BM_ProcessBlockConnected(benchmark::State& state)
{
    const double rate = (double)state.range(0);
    const int block = (int)state.range(1);
    const int blocksPerIteration = (int)std::ceil(rate / block);
    const double audioSecondsPerIteration = blocksPerIteration * block / rate;

    // Two seconds of source, played in a loop.
    const int sourceBlocks = 2 * blocksPerIteration;
    auto source = makeVoiceLikeSignal(rate, sourceBlocks * block);
    std::vector<juce::AudioBuffer<float>> blocks;
    blocks.reserve((size_t)sourceBlocks);
    for (int b = 0; b < sourceBlocks; ++b)
        blocks.emplace_back(source.getArrayOfWritePointers(), 2, b * block, block);

    LoopbackReceiver receiver;
    StreamingProcessor rig(rate, block);
    if (!connectOrSkip(state, receiver, rig))
        return;
    auto& processor = rig.processor();
    juce::MidiBuffer midi;
    CaptureMirror mirror(rate);
    OpusFloor floor;
    std::vector<unsigned char> packet((size_t)OpusStreamEncoder::maxPacketBytes);

    std::int64_t processNs = 0, floorNs = 0, worstNs = 0, floorWorstNs = 0;
    std::uint64_t frames = 0, calls = 0;
    int next = 0;

    for (auto _ : state)
    {
        const auto busyStart = nowNs();
        std::int64_t iterationNs = 0;
        for (int b = 0; b < blocksPerIteration; ++b)
        {
            auto& buffer = blocks[(size_t)((next + b) % sourceBlocks)];
            // The frames this block completes, encoded by libopus alone just before the
            // processor encodes the same audio, so both meet the same cache and the same
            // activity of the link's threads.
            mirror.add(buffer);
            for (const auto& frame : mirror.frames())
            {
                const auto start = nowNs();
                benchmark::DoNotOptimize(floor.encode(frame.data(), packet.data()));
                const auto took = nowNs() - start;
                floorNs += took;
                floorWorstNs = std::max(floorWorstNs, took);
            }
            frames += mirror.frames().size();
            mirror.clearFrames();

            const auto before = nowNs();
            processor.processBlock(buffer, midi);
            const auto took = nowNs() - before;
            worstNs = std::max(worstNs, took);
            iterationNs += took;
        }
        calls += (std::uint64_t)blocksPerIteration;
        processNs += iterationNs;
        state.SetIterationTime((double)iterationNs * 1.0e-9 / audioSecondsPerIteration);
        next = (next + blocksPerIteration) % sourceBlocks;

        // Everything sent before the next second is produced, so the queue never overflows and
        // every frame really crosses the socket.
        if (!receiver.waitForAudio(0, frames, 5000))
        {
            const auto message =
                "frames did not reach the receiver: " + std::to_string(receiver.audioFrames(0)) +
                " of " + std::to_string(frames) + ", " + std::to_string(receiver.sequenceGaps()) +
                " gaps";
            state.SkipWithError(message.c_str());
            return;
        }
        // Idle for as long as the work took: a real-time thread running flat out would be
        // throttled by the kernel for tens of milliseconds, which no DAW's audio thread meets.
        sleepFor(nowNs() - busyStart);
    }

    const double audioSeconds = (double)state.iterations() * audioSecondsPerIteration;
    state.counters["plugin_ms_per_s"] = (double)processNs * 1.0e-6 / audioSeconds;
    state.counters["opus_ms_per_s"] = (double)floorNs * 1.0e-6 / audioSeconds;
    state.counters["convert_ms_per_s"] = (double)mirror.conversionNs() * 1.0e-6 / audioSeconds;
    const auto workNs = floorNs + mirror.conversionNs();
    state.counters["ratio"] = workNs > 0 ? (double)processNs / (double)workNs : 0.0;
    state.counters["worst_call_us"] = (double)worstNs * 1.0e-3;
    state.counters["opus_worst_us"] = (double)floorWorstNs * 1.0e-3;
    state.counters["mean_call_us"] = calls > 0 ? (double)processNs * 1.0e-3 / (double)calls : 0.0;
    state.counters["frames"] = (double)frames;
    state.counters["gaps"] = (double)receiver.sequenceGaps();
}

// What the wake in queueAudioFrame costs the audio thread per frame: one eventfd write, with the
// worker asleep in poll on it (as between frames) or with nobody waiting.
void BM_WakeSignal(benchmark::State& state)
{
    const bool waiter = state.range(0) != 0;
    WakeSignal wake;
    std::atomic<bool> stop{false};
    std::thread worker;
    if (waiter)
        worker = std::thread(
            [&]
            {
                while (!stop.load())
                {
                    pollfd entry{wake.fd(), POLLIN, 0};
                    ::poll(&entry, 1, 50);
                    wake.consume();
                }
            });

    std::vector<std::int64_t> samples;
    for (auto _ : state)
    {
        // The worker is back in poll, as it is between 20 ms frames, while this thread is busy,
        // as the audio thread is when it has just encoded a frame.
        sleepFor(900'000);
        for (const auto busyUntil = nowNs() + 100'000; nowNs() < busyUntil;)
        {
        }
        const auto start = nowNs();
        wake.signal();
        const auto took = nowNs() - start;
        state.SetIterationTime((double)took * 1.0e-9);
        samples.push_back(took);
        if (!waiter)
            wake.consume();
    }
    stop.store(true);
    if (worker.joinable())
    {
        wake.signal();
        worker.join();
    }

    std::sort(samples.begin(), samples.end());
    state.counters["p50_us"] = (double)samples[samples.size() / 2] * 1.0e-3;
    state.counters["p90_us"] = (double)samples[samples.size() * 9 / 10] * 1.0e-3;
}
BENCHMARK(BM_WakeSignal)
    ->ArgName("waiter")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(2000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_ProcessBlockConnected)
    ->ArgNames({"rate", "block"})
    ->ArgsProduct({{44100, 48000, 96000}, {64, 512, 2048}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

} // namespace
