// The built bundle as a DAW drives it, with its window open: loaded through VST3 hosting, its
// editor shown on a real X server (Xvfb) and serviced by the host's run loop on this thread,
// while a thread of its own calls the raw IAudioProcessor::process as a DAW's audio callback
// does, so JUCE's wrapper code runs there too. It streams to a host announced over the real
// DNS-SD daemon, which keeps changing a long channel list for the editor to show, while the
// audio thread counts what it calls.
#include "plugin/PluginProcessor.h"
#include "support/AudioThreadCalls.h"
#include "support/BuiltBundle.h"
#include "support/HostedVst3.h"
#include "support/MessagePump.h"
#include "support/ScriptedHost.h"
#include "support/VirtualDisplay.h"

#include <gtest/gtest.h>

#include <pluginterfaces/vst/ivstaudioprocessor.h>

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

using namespace tessarin::ombrant;

using namespace Steinberg;
using tessarin::ombrant::FrameType;

namespace
{
// A long channel list that differs with `serial`, always holding the wanted "stage".
std::string channelList(int count, int serial)
{
    std::string json = R"({"channels":[{"id":"stage","name":"Stage"})";
    for (int i = 1; i < count; ++i)
        json += R"(,{"id":"c)" + std::to_string(i) + R"(","name":"Channel )" +
                std::to_string(i + serial) + "\"}";
    return json + "]}";
}

void streamWithTheEditorOpen()
{
    ScriptedHost host;
    const auto name = "ombrant-audio-thread-" + std::to_string(::getpid());
    ASSERT_TRUE(host.registerService(name)) << "no DNS-SD daemon (scripts/dnssd-up.sh)";

    // 44.1 kHz, so the rate converter runs on the audio thread too.
    constexpr int rate = 44100, block = 441;
    juce::String error;
    auto instance = hostBuiltBundle(rate, block, error);
    ASSERT_NE(instance, nullptr) << error;
    auto* component = vst3ComponentOf(*instance);
    ASSERT_NE(component, nullptr);
    auto* processor = vst3ProcessorOf(*component);
    ASSERT_NE(processor, nullptr);

    // The project names the host, a channel and Transmit on, as a DAW restores it.
    ASSERT_TRUE(
        restoreState(*component, TessarinOmbrantProcessor::makeStateBlock(name, "stage", true)));
    instance->prepareToPlay(rate, block);

    std::unique_ptr<juce::AudioProcessorEditor> window(instance->createEditorIfNeeded());
    ASSERT_NE(window, nullptr);
    window->addToDesktop(0);
    window->setVisible(true);
    ASSERT_TRUE(pumpUntil([&] { return window->getWidth() == 480 && window->getHeight() == 292; }));
    ASSERT_NE(window->getWindowHandle(), nullptr);

    ASSERT_TRUE(host.accept(10000)) << "the plug-in never connected";
    ASSERT_TRUE(host.nextFrameOf(FrameType::Hello));
    // Let the link report itself up before the counted stretch.
    pumpMessages(300);

    std::vector<float> left(block), right(block), outLeft(block), outRight(block);
    std::array<float*, 2> inputs{left.data(), right.data()};
    std::array<float*, 2> outputs{outLeft.data(), outRight.data()};
    Vst::AudioBusBuffers in, out;
    in.numChannels = out.numChannels = 2;
    in.channelBuffers32 = inputs.data();
    out.channelBuffers32 = outputs.data();
    Vst::ProcessData data;
    data.processMode = Vst::kRealtime;
    data.symbolicSampleSize = Vst::kSample32;
    data.numSamples = block;
    data.numInputs = data.numOutputs = 1;
    data.inputs = &in;
    data.outputs = &out;

    // 8 s of a tone in real time on a thread of its own, as a DAW's audio callback.
    constexpr int blocks = 8 * rate / block;
    AudioThreadCalls::Counts counts;
    int processed = 0;
    std::atomic<bool> finished{false};
    std::thread audio(
        [&]
        {
            double phase = 0.0;
            auto next = std::chrono::steady_clock::now();
            AudioThreadCalls calls;
            for (int b = 0; b < blocks; ++b)
            {
                for (int i = 0; i < block; ++i, phase += 2.0 * 3.14159265358979 * 440.0 / rate)
                    left[(size_t)i] = right[(size_t)i] = 0.3f * (float)std::sin(phase);
                const auto before = calls.counts();
                processed += processor->process(data) == kResultOk ? 1 : 0;
                const auto after = calls.counts();
                counts.allocations += after.allocations - before.allocations;
                counts.mutexLocks += after.mutexLocks - before.mutexLocks;
                counts.writes += after.writes - before.writes;
                counts.blocking += after.blocking - before.blocking;
                next += std::chrono::microseconds(1000000 * block / rate);
                // Outside the counted calls: the pacing is the test's, not the plug-in's.
                std::this_thread::sleep_until(next);
            }
            finished = true;
        });

    // Meanwhile this thread is the DAW's UI thread: it runs the window's run loop, and the host
    // replaces its 2000 channels five times a second for the editor to show.
    int lists = 0;
    auto nextList = juce::Time::getMillisecondCounterHiRes();
    while (!finished)
    {
        if (juce::Time::getMillisecondCounterHiRes() >= nextList)
        {
            host.send(FrameType::ChannelList, channelList(2000, lists++));
            nextList += 200.0;
        }
        pumpMessages(10);
    }
    audio.join();

    std::size_t audioFrames = 0;
    while (host.nextFrameOf(FrameType::Audio, 500))
        ++audioFrames;
    const bool stillOpen = window->isShowing();

    window.reset();
    instance->releaseResources();
    processor->release();
    instance.reset();
    pumpMessages(50);

    EXPECT_EQ(processed, blocks);
    EXPECT_TRUE(stillOpen);
    EXPECT_EQ(counts.allocations, 0u);
    // JUCE's wrapper takes the processor's callback lock once per block, by design.
    EXPECT_EQ(counts.mutexLocks, (std::uint64_t)blocks);
    EXPECT_EQ(counts.blocking, 0u);
    // One wake of the worker per encoded frame: 8 s at 50 frames a second.
    EXPECT_GE(counts.writes, 399u);
    EXPECT_LE(counts.writes, 401u);
    EXPECT_GE(audioFrames, 390u) << "the stream did not reach the host";
    std::printf("audio thread over %d blocks with the editor open and %d channel lists: %llu "
                "allocations, %llu mutex locks, %llu writes, %llu blocking calls; %zu frames "
                "received\n",
                blocks, lists, (unsigned long long)counts.allocations,
                (unsigned long long)counts.mutexLocks, (unsigned long long)counts.writes,
                (unsigned long long)counts.blocking, audioFrames);
}
} // namespace

TEST(BundleAudioThread,
     StreamingWithTheEditorOpenLocksOnlyTheCallbackLockAndNeitherAllocatesNorBlocks)
{
    std::string output;
    VirtualDisplay::runTest(streamWithTheEditorOpen, &output);
    // The child's figures, for the log.
    const auto figures = output.find("audio thread over");
    if (figures != std::string::npos)
        std::printf("%s\n", output.substr(figures, output.find('\n', figures) - figures).c_str());
}
