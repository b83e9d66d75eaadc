#include "plugin/PluginProcessor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <dirent.h>
#include <limits>

using namespace tessarin::ombrant;

namespace
{
int countThreads()
{
    int count = 0;
    if (auto* dir = opendir("/proc/self/task"))
    {
        while (auto* entry = readdir(dir))
            if (entry->d_name[0] != '.')
                ++count;
        closedir(dir);
    }
    return count;
}

using Set = juce::AudioChannelSet;

juce::AudioProcessor::BusesLayout layoutOf(const Set& in, const Set& out)
{
    juce::AudioProcessor::BusesLayout layout;
    layout.inputBuses.add(in);
    layout.outputBuses.add(out);
    return layout;
}
} // namespace

TEST(ProcessorLifecycle, FreshInstanceReportsItsIdentity)
{
    TessarinOmbrantProcessor p;
    EXPECT_EQ(p.getName(), "Tessarin Ombrant");
    EXPECT_EQ(p.getNumPrograms(), 1);
    EXPECT_EQ(p.getCurrentProgram(), 0);
    EXPECT_EQ(p.getProgramName(0), "Default");
    EXPECT_EQ(p.getTailLengthSeconds(), 0.0);
    EXPECT_FALSE(p.acceptsMidi());
    EXPECT_FALSE(p.producesMidi());
    EXPECT_FALSE(p.isMidiEffect());
    EXPECT_TRUE(p.hasEditor());
    EXPECT_EQ(p.getParameters().size(), 0);
    EXPECT_EQ(p.getBusCount(true), 1);
    EXPECT_EQ(p.getBusCount(false), 1);
    EXPECT_EQ(p.getBus(true, 0)->getName(), "Input");
    EXPECT_EQ(p.getBus(false, 0)->getName(), "Output");
    EXPECT_EQ(p.getMainBusNumInputChannels(), 2);
    EXPECT_EQ(p.getMainBusNumOutputChannels(), 2);
    EXPECT_FALSE(p.isTransmitEnabled());
    EXPECT_EQ(p.getInputLevel(), 0.0f);
    EXPECT_TRUE(p.getSelectedHostName().isEmpty());
    EXPECT_TRUE(p.getSelectedChannelId().isEmpty());
    // Discovery runs from construction on.
    EXPECT_TRUE(p.getClient().isThreadRunning());
}

TEST(ProcessorLifecycle, BusLayoutRule)
{
    struct Case
    {
        Set in, out;
        bool accepted;
    };
    const Case cases[] = {
        {Set::mono(), Set::mono(), true},
        {Set::stereo(), Set::stereo(), true},
        {Set::mono(), Set::stereo(), false},
        {Set::stereo(), Set::mono(), false},
        {Set::disabled(), Set::stereo(), false},
        {Set::disabled(), Set::mono(), false},
        {Set::disabled(), Set::disabled(), false},
        {Set::create5point1(), Set::create5point1(), false},
        {Set::quadraphonic(), Set::quadraphonic(), false},
        {Set::createLCR(), Set::createLCR(), false},
    };
    TessarinOmbrantProcessor p;
    for (const auto& c : cases)
        EXPECT_EQ(p.checkBusesLayoutSupported(layoutOf(c.in, c.out)), c.accepted)
            << c.in.getDescription() << " -> " << c.out.getDescription();

    juce::AudioProcessor::BusesLayout noOutput;
    noOutput.inputBuses.add(Set::stereo());
    EXPECT_FALSE(p.checkBusesLayoutSupported(noOutput));
}

TEST(ProcessorLifecycle, PrepareToPlaySanitisesTheRate)
{
    struct Case
    {
        double rate, expected;
    };
    const Case cases[] = {{0.0, 48000.0},
                          {-1.0, 48000.0},
                          {std::numeric_limits<double>::quiet_NaN(), 48000.0},
                          {44100.0, 44100.0},
                          {96000.0, 96000.0}};
    TessarinOmbrantProcessor p;
    const auto& capture = p.getCapturePipeline();
    for (const auto& c : cases)
    {
        p.prepareToPlay(c.rate, 512);
        EXPECT_EQ(p.getCurrentSampleRate(), c.expected) << c.rate;
        EXPECT_EQ(capture.getSampleRate(), c.expected) << c.rate;
        // Room for a frame short of full plus what one block makes at 48 kHz.
        EXPECT_GE(capture.getPendingCapacity(), 959 + 512 * 48000.0 / c.expected) << c.rate;
        EXPECT_EQ(capture.getPendingSize(), 0u);
    }
    p.releaseResources();
    EXPECT_EQ(capture.getPendingSize(), 0u);
}

TEST(ProcessorLifecycle, ProcessBlockLeavesTheBufferBitIdentical)
{
    TessarinOmbrantProcessor p;
    p.prepareToPlay(48000.0, 512);
    juce::AudioBuffer<float> buffer(2, 512);
    juce::Random random(7);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 512; ++i)
            buffer.setSample(ch, i, random.nextFloat() * 2.0f - 1.0f);
    juce::AudioBuffer<float> original(buffer);
    juce::MidiBuffer midi;
    p.processBlock(buffer, midi);
    for (int ch = 0; ch < 2; ++ch)
        EXPECT_EQ(std::memcmp(buffer.getReadPointer(ch), original.getReadPointer(ch),
                              512 * sizeof(float)),
                  0);
}

TEST(ProcessorLifecycle, DestructionJoinsTheClientThreadEveryTime)
{
    // One warm-up cycle, so that threads the framework starts lazily count in the baseline.
    std::make_unique<TessarinOmbrantProcessor>().reset();
    const int baseline = countThreads();
    for (int i = 0; i < 300; ++i)
    {
        auto p = std::make_unique<TessarinOmbrantProcessor>();
        ASSERT_TRUE(p->getClient().isThreadRunning());
        if (i % 3 == 0)
            p->prepareToPlay(48000.0, 256);
        p.reset();
        // The worker's run() has ended when the destructor returns; the detached OS thread may
        // take a moment more to leave the task list (longer under the sanitizers).
        for (int wait = 0; wait < 100 && countThreads() != baseline; ++wait)
            juce::Thread::sleep(5);
        ASSERT_EQ(countThreads(), baseline) << "cycle " << i;
    }
}
