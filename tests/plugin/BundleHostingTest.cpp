// Loads the built bundle the way a DAW does, through the framework's VST3 hosting.
#include "support/BuiltBundle.h"

#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <cstring>

using namespace tessarin::ombrant;

namespace
{
// Each test gets a fresh fixture: SetUp scans the built bundle for its VST3 description, and
// create() makes instances from that one description at the rate and block size a test asks for.
struct HostedPlugin : ::testing::Test
{
    void SetUp() override
    {
        juce::OwnedArray<juce::PluginDescription> found;
        format.findAllTypesForFile(found, builtBundle().getFullPathName());
        // The bundle must yield exactly one plug-in type; a fatal failure here means gtest skips
        // the test body.
        ASSERT_EQ(found.size(), 1) << builtBundle().getFullPathName();
        // Copied out because `found` owns its descriptions and is destroyed when SetUp returns.
        description = *found[0];
    }

    std::unique_ptr<juce::AudioPluginInstance> create(double rate = 48000.0, int block = 512)
    {
        juce::String error;
        auto instance = format.createInstanceFromDescription(description, rate, block, error);
        // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that
        // returns a value; callers ASSERT the result themselves.
        EXPECT_NE(instance, nullptr) << error;
        return instance;
    }

    juce::VST3PluginFormat format;
    juce::PluginDescription description;
};

using Set = juce::AudioChannelSet;
} // namespace

TEST_F(HostedPlugin, ScanShowsTheRegisteredIdentity)
{
    EXPECT_EQ(description.name, "Tessarin Ombrant");
    EXPECT_EQ(description.manufacturerName, "Tessarin");
    EXPECT_EQ(description.category, "Fx");
    EXPECT_EQ(description.version, "0.1.0");
    EXPECT_FALSE(description.isInstrument);
    EXPECT_EQ(description.pluginFormatName, "VST3");
}

TEST_F(HostedPlugin, OnlyTheWrapperBypassParameterIsExposed)
{
    auto instance = create();
    ASSERT_NE(instance, nullptr);
    const auto& params = instance->getParameters();
    ASSERT_EQ(params.size(), 1);
    // 100 is the longest name asked for, so the full "Bypass" comes back.
    EXPECT_EQ(params[0]->getName(100), "Bypass");
    EXPECT_EQ(params[0]->getDefaultValue(), 0.0f);
    EXPECT_FALSE(instance->acceptsMidi());
    EXPECT_FALSE(instance->producesMidi());
}

TEST_F(HostedPlugin, AcceptsOnlyMatchingMonoOrStereoLayouts)
{
    auto instance = create();
    ASSERT_NE(instance, nullptr);
    struct Case
    {
        Set in, out;
        bool accepted;
    };
    // Accepted only when input and output are the same layout and that layout is mono or stereo;
    // mixed or surround layouts are refused.
    const Case cases[] = {
        {Set::mono(), Set::mono(), true},
        {Set::stereo(), Set::stereo(), true},
        {Set::mono(), Set::stereo(), false},
        {Set::stereo(), Set::mono(), false},
        {Set::create5point1(), Set::create5point1(), false},
    };
    for (const auto& c : cases)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add(c.in);
        layout.outputBuses.add(c.out);
        EXPECT_EQ(instance->checkBusesLayoutSupported(layout), c.accepted)
            << c.in.getDescription() << " -> " << c.out.getDescription();
    }
}

TEST_F(HostedPlugin, AudioPassesThroughBitIdentical)
{
    // 3 rates by 5 block sizes gives 15 fresh instances. The fixed seed makes the random input
    // repeat from run to run.
    const double rates[] = {44100.0, 48000.0, 96000.0};
    const int blocks[] = {1, 64, 480, 512, 4096};
    juce::Random random(42);
    for (const auto rate : rates)
    {
        for (const auto block : blocks)
        {
            auto instance = create(rate, block);
            ASSERT_NE(instance, nullptr);
            instance->prepareToPlay(rate, block);
            juce::AudioBuffer<float> buffer(2, block);
            juce::MidiBuffer midi;
            for (int round = 0; round < 4; ++round)
            {
                for (int ch = 0; ch < 2; ++ch)
                    for (int i = 0; i < block; ++i)
                        buffer.setSample(ch, i, random.nextFloat() * 2.0f - 1.0f);
                // A copy taken before processing. memcmp compares bytes, so a sign change on zero
                // or any rounding counts as a difference, not just a change in value.
                const juce::AudioBuffer<float> original(buffer);
                instance->processBlock(buffer, midi);
                for (int ch = 0; ch < 2; ++ch)
                    ASSERT_EQ(std::memcmp(buffer.getReadPointer(ch), original.getReadPointer(ch),
                                          sizeof(float) * (size_t)block),
                              0)
                        << "rate " << rate << " block " << block << " channel " << ch;
            }
            // Released before the next instance is made for the next pair of rate and block size.
            instance->releaseResources();
        }
    }
}
