// The built bundle through an export, as a DAW drives it with the raw VST3 calls: a real-time
// lead-in streams to a host announced over the real DNS-SD daemon; the export (the DAW's
// setupProcessing with kOffline, then process() with ProcessData::processMode = kOffline, far
// faster than real time) sends the host nothing; real time again streams on. A DAW may also
// render a few blocks offline without a new setup, which the same rule covers.
#include "plugin/PluginProcessor.h"
#include "support/BuiltBundle.h"
#include "support/HostedVst3.h"
#include "support/MessagePump.h"
#include "support/RawVst3Process.h"
#include "support/ScriptedHost.h"

#include <gtest/gtest.h>

#include <pluginterfaces/vst/ivstaudioprocessor.h>

#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

using namespace tessarin::ombrant;
using namespace Steinberg;

namespace
{
constexpr int rate = 44100, block = 441;

// What a DAW does around an export: stop, set up for the new mode, start again.
bool switchMode(Vst::IComponent& component, Vst::IAudioProcessor& processor, Vst::ProcessModes mode)
{
    Vst::ProcessSetup setup{};
    setup.processMode = mode;
    setup.symbolicSampleSize = Vst::kSample32;
    setup.maxSamplesPerBlock = block;
    setup.sampleRate = rate;
    processor.setProcessing(false);
    return component.setActive(false) == kResultOk &&
           processor.setupProcessing(setup) == kResultOk &&
           component.setActive(true) == kResultOk && processor.setProcessing(true) == kResultOk;
}

bool contiguousFrom(const std::vector<std::uint32_t>& sequences, std::uint32_t first)
{
    for (size_t i = 0; i < sequences.size(); ++i)
        if (sequences[i] != first + i)
            return false;
    return true;
}
} // namespace

TEST(BundleOfflineRender, AnExportSendsNothingAndRealTimeStreamsOn)
{
    ScriptedHost host;
    const auto name = "ombrant-offline-" + std::to_string(::getpid());
    ASSERT_TRUE(host.registerService(name)) << "no DNS-SD daemon (scripts/dnssd-up.sh)";

    juce::String error;
    auto instance = hostBuiltBundle(rate, block, error);
    ASSERT_NE(instance, nullptr) << error;
    auto* component = vst3ComponentOf(*instance);
    ASSERT_NE(component, nullptr);
    auto* processor = vst3ProcessorOf(*component);
    ASSERT_NE(processor, nullptr);
    ASSERT_TRUE(restoreState(*component, TessarinOmbrantProcessor::makeStateBlock(name, "", true)));
    instance->prepareToPlay(rate, block);
    ASSERT_TRUE(host.accept(10000)) << "the plug-in never connected";
    ASSERT_TRUE(host.nextFrameOf(FrameType::Hello));
    host.send(FrameType::Ready);
    pumpMessages(300); // the link reports itself up

    RawProcess audio(*processor, rate, block);
    constexpr int perSecond = rate / block;

    // A real-time lead-in of 2 s: its frames arrive.
    ASSERT_TRUE(audio.run(2 * perSecond, Vst::kRealtime));
    const auto leadIn = audioSequencesUntilQuiet(host, 500);

    // The export: 20 s of the track, set up and processed as offline.
    ASSERT_TRUE(switchMode(*component, *processor, Vst::kOffline));
    ASSERT_TRUE(audio.run(20 * perSecond, Vst::kOffline));
    const auto duringExport = audioSequencesUntilQuiet(host, 1000);

    // Back to real time for 2 s, with 5 s rendered offline in its middle without a new setup.
    ASSERT_TRUE(switchMode(*component, *processor, Vst::kRealtime));
    ASSERT_TRUE(audio.run(perSecond, Vst::kRealtime));
    const auto before = audioSequencesUntilQuiet(host, 500);
    ASSERT_TRUE(audio.run(5 * perSecond, Vst::kOffline));
    const auto duringOfflineBlocks = audioSequencesUntilQuiet(host, 1000);
    ASSERT_TRUE(audio.run(perSecond, Vst::kRealtime));
    const auto after = audioSequencesUntilQuiet(host, 500);

    instance->releaseResources();
    processor->release();
    instance.reset();
    pumpMessages(50);

    std::printf("frames at the host: %zu for the 2 s lead-in, %zu for the 20 s export, %zu for "
                "1 s in real time, %zu for 5 s offline without a new setup, %zu for 1 s in real "
                "time\n",
                leadIn.size(), duringExport.size(), before.size(), duringOfflineBlocks.size(),
                after.size());
    // 50 frames a second, less what the converter's delay and a part frame hold back.
    EXPECT_GE(leadIn.size(), 98u);
    EXPECT_LE(leadIn.size(), 100u);
    EXPECT_TRUE(contiguousFrom(leadIn, 0));
    EXPECT_EQ(duringExport.size(), 0u);
    EXPECT_EQ(duringOfflineBlocks.size(), 0u);
    // Each return to real time starts afresh, so a part frame of before is dropped there.
    for (const auto* live : {&before, &after})
    {
        EXPECT_GE(live->size(), 48u);
        EXPECT_LE(live->size(), 50u);
    }
    EXPECT_TRUE(contiguousFrom(before, (std::uint32_t)leadIn.size()));
    EXPECT_TRUE(contiguousFrom(after, (std::uint32_t)(leadIn.size() + before.size())));
}
