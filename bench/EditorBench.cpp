// What an open window costs the message thread per timer tick: with thousands of channels
// listed and nothing changing it should cost no more than with none, since the boxes are
// rebuilt only when a list or a saved choice changes.
#include "bench/support/BenchRig.h"
#include "bench/support/ConnectOrSkip.h"
#include "editor/PluginEditor.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace
{
using namespace tessarin::ombrant;
using namespace tessarin::ombrant::bench;

void BM_EditorTick(benchmark::State& state)
{
    const int channels = (int)state.range(0);
    const bool changing = state.range(1) != 0;

    LoopbackReceiver receiver;
    StreamingProcessor rig(48000.0, 512);
    if (!connectOrSkip(state, receiver, rig))
        return;
    auto& client = rig.processor().getClient();
    // Waits until the client has taken a list sent to it, without running the message loop
    // (where the window's own notification would rebuild the box); false after 10 s.
    auto sendList = [&](int serial)
    {
        const auto before = client.channelsVersion();
        receiver.sendToAll(channelListFrame(channels, serial));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (client.channelsVersion() == before)
        {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return true;
    };
    if (channels > 0 && !sendList(0))
    {
        state.SkipWithError("the channel list never arrived");
        return;
    }

    TessarinOmbrantEditor editor(rig.processor());
    editor.stopTimer(); // ticks are driven here, one at a time
    editor.timerCallback();

    std::vector<double> ticks;
    int serial = 1;
    for (auto _ : state)
    {
        if (changing && !sendList(serial++))
        {
            state.SkipWithError("a channel list never arrived");
            return;
        }
        const auto start = std::chrono::steady_clock::now();
        editor.timerCallback();
        const double us =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count();
        ticks.push_back(us);
        state.SetIterationTime(us * 1.0e-6);
    }

    std::sort(ticks.begin(), ticks.end());
    double sum = 0;
    for (auto t : ticks)
        sum += t;
    state.counters["mean_us"] = sum / (double)ticks.size();
    state.counters["p99_us"] = ticks[(size_t)(0.99 * (double)(ticks.size() - 1))];
    state.counters["max_us"] = ticks.back();
    state.counters["ticks"] = (double)ticks.size();
}
} // namespace

BENCHMARK(BM_EditorTick)
    ->ArgNames({"channels", "changing"})
    ->Args({0, 0})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Iterations(300)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);
