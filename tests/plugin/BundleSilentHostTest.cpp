// The built bundle, as a DAW drives it with the raw VST3 calls, against a host announced over the
// real DNS-SD daemon that accepts the connection and then says nothing: a hung host program, or
// some other service on its port. The plug-in leaves it after 10 s and streams on the next
// connection, where the host answers.
#include "link/TimingHeadroom.h"

#include "plugin/PluginProcessor.h"
#include "support/BuiltBundle.h"
#include "support/HostedVst3.h"
#include "support/MessagePump.h"
#include "support/RawVst3Process.h"
#include "support/ScriptedHost.h"

#include <gtest/gtest.h>

#include <pluginterfaces/vst/ivstaudioprocessor.h>

#include <unistd.h>

#include <cstdio>

using namespace tessarin::ombrant;
using namespace Steinberg;

TEST(BundleSilentHost, ASilentHostIsLeftAndTheNextConnectionStreams)
{
    constexpr int rate = 48000, block = 480, perSecond = rate / block;
    ScriptedHost host;
    const auto name = "ombrant-silent-" + std::to_string(::getpid());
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
    RawProcess audio(*processor, rate, block);

    // The first connection: the Hello arrives, and the host never answers it.
    ASSERT_TRUE(host.accept(10000)) << "the plug-in never connected";
    const auto helloAt = juce::Time::getMillisecondCounterHiRes();
    ASSERT_TRUE(host.nextFrameOf(FrameType::Hello));
    ASSERT_TRUE(audio.run(8 * perSecond, Vst::kRealtime));
    EXPECT_FALSE(host.peerClosed(1)) << "left before its 10 s were up";
    ASSERT_TRUE(audio.run(3 * perSecond, Vst::kRealtime));
    ASSERT_TRUE(host.peerClosed((int)(3000 * timingHeadroom))) << "the silent host was kept";
    const auto leftAfterS = (juce::Time::getMillisecondCounterHiRes() - helloAt) / 1000.0;

    // The next connection, on the first step of the retry schedule: this time the host answers.
    ASSERT_TRUE(host.accept((int)(3000 * timingHeadroom))) << "the plug-in never came back";
    ASSERT_TRUE(host.nextFrameOf(FrameType::Hello));
    host.send(FrameType::Ready);
    pumpMessages(300); // the link reports itself up
    ASSERT_TRUE(audio.run(2 * perSecond, Vst::kRealtime));
    const auto streamed = audioSequencesUntilQuiet(host, 500);

    instance->releaseResources();
    processor->release();
    instance.reset();
    pumpMessages(50);

    std::printf("silent host left %.2f s after the Hello (checked after 11 s of audio); %zu "
                "frames for 2 s on the next connection\n",
                leftAfterS, streamed.size());
    EXPECT_GE(streamed.size(), 95u);
    for (size_t i = 1; i < streamed.size(); ++i)
        ASSERT_EQ(streamed[i], streamed[0] + i) << "a gap in the stream";
}
