// processBlock's worst calls with and without the rest of the plug-in busy at the same time: an
// editor refreshing at 30 Hz over 10,000 channels, a host list that changes every 100 ms, a
// host that resends that channel list every second, and the worker draining frames. The audio
// thread shares no lock with any of them, so the contended worst case should stay close to the
// quiet one.
#include "bench/support/BenchRig.h"
#include "bench/support/ConnectOrSkip.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

namespace
{
using namespace tessarin::ombrant;
using namespace tessarin::ombrant::bench;

// Plays ten seconds of audio, paced at real time, and times each processBlock call one by one.
// With the argument set to 1, three threads keep the client, the host list and the socket busy the
// whole time.
void BM_ProcessBlockContention(benchmark::State& state)
{
    const bool contended = state.range(0) != 0;
    constexpr double rate = 44100.0;
    constexpr int block = 128;
    constexpr double seconds = 10.0;
    // 10 × 44100 / 128 = 3445.3, truncated to 3445 blocks.
    const int blocks = (int)(seconds * rate / block);

    auto source = makeVoiceLikeSignal(rate, 2 * (int)rate);
    LoopbackReceiver receiver;
    StreamingProcessor rig(rate, block);
    if (!connectOrSkip(state, receiver, rig))
        return;
    auto& processor = rig.processor();
    auto& client = processor.getClient();
    const auto list = channelListFrame(10000);

    std::atomic<bool> running{true};
    std::vector<std::thread> adversaries;
    if (contended)
    {
        // The full list is in place before timing starts; after 10 s the run proceeds anyway, and
        // the final channels counter shows how many actually arrived.
        receiver.sendToAll(list);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (client.getChannels().size() != 10000 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        adversaries.emplace_back(
            [&]
            {
                // The editor's timer, copying what it shows.
                while (running)
                {
                    benchmark::DoNotOptimize(client.getChannels().size());
                    benchmark::DoNotOptimize(client.getHosts().size());
                    benchmark::DoNotOptimize(client.isConnected());
                    std::this_thread::sleep_for(std::chrono::milliseconds(33));
                }
            });
        adversaries.emplace_back(
            [&]
            {
                for (int i = 0; running; ++i)
                {
                    // Even steps announce "Flappy i%20" and the next odd step withdraws the same
                    // name, for example i=4 announces Flappy 4 and i=5 withdraws it.
                    if (i % 2 == 0)
                        rig.dnsSd().announce("Flappy " + std::to_string(i % 20));
                    else
                        rig.dnsSd().withdraw("Flappy " + std::to_string((i - 1) % 20));
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            });
        adversaries.emplace_back(
            [&]
            {
                while (running)
                {
                    receiver.sendToAll(list);
                    // Sleeping in 100 ms slices lets this thread see running go false within 100
                    // ms instead of a full second.
                    for (int i = 0; i < 10 && running; ++i)
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            });
    }

    std::vector<std::int64_t> calls;
    // Reserved for the single iteration, so push_back never reallocates while calls are being
    // timed.
    calls.reserve((size_t)blocks);
    juce::MidiBuffer midi;
    for (auto _ : state)
    {
        auto next = std::chrono::steady_clock::now();
        for (int b = 0; b < blocks; ++b)
        {
            // The offset wraps within the source minus one block, so every block lies fully inside
            // the source: with 88200 samples, offsets stay below 88072.
            const int offset = (b * block) % (source.getNumSamples() - block);
            juce::AudioBuffer<float> buffer(source.getArrayOfWritePointers(), 2, offset, block);
            const auto started = std::chrono::steady_clock::now();
            processor.processBlock(buffer, midi);
            calls.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                std::chrono::steady_clock::now() - started)
                                .count());
            // Each step adds 1e6 × 128 / 44100 = 2902.49, truncated to 2902 µs. Because the
            // deadline is absolute, one slow call does not shift the blocks after it.
            next += std::chrono::microseconds((std::int64_t)(1.0e6 * block / rate));
            std::this_thread::sleep_until(next);
        }
    }
    // The helper threads are stopped only after the timed loop, so every call meets them.
    running = false;
    for (auto& thread : adversaries)
        thread.join();

    std::sort(calls.begin(), calls.end());
    // Index q × (n − 1), truncated: with 3445 calls, p99.9 is element 3440.
    const auto at = [&](double q)
    { return (double)calls[(size_t)(q * (calls.size() - 1))] * 1e-3; };
    double sum = 0;
    for (auto ns : calls)
        sum += (double)ns;
    state.counters["p50_us"] = at(0.5);
    state.counters["p999_us"] = at(0.999);
    state.counters["max_us"] = (double)calls.back() * 1e-3;
    state.counters["mean_us"] = sum / (double)calls.size() * 1e-3;
    state.counters["calls"] = (double)calls.size();
    state.counters["gaps"] = (double)receiver.sequenceGaps();
    state.counters["channels"] = (double)client.getChannels().size();
}
} // namespace

BENCHMARK(BM_ProcessBlockContention)
    ->ArgName("contended")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
