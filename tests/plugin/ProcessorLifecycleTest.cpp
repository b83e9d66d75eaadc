/*
 * Exercises TessarinOmbrantProcessor outside a host: its identity and buses as constructed, the
 * layouts it accepts, how prepareToPlay repairs a bad sample rate and floors the announced block,
 * and how blocks longer than announced pass through unchanged while streaming in slices to a
 * connected rig. The last test checks that destroying an instance leaves no thread behind. It
 * reads DiscoveryService::stillRunning() and the process's thread count, both shared by every
 * instance, so it waits for them to settle after each destruction before comparing.
 */
#include "plugin/PluginProcessor.h"
#include "support/AllocationCounter.h"
#include "support/ConnectedProcessor.h"

#include "link/DiscoveryService.h"

#include <gtest/gtest.h>

#include <cmath>
#include <dirent.h>
#include <limits>

using namespace tessarin::ombrant;

namespace
{
// Counts the process's threads as the entries of /proc/self/task, skipping "." and ".."; where
// that directory cannot be opened it returns 0, so the baseline and every later count agree
// trivially.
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

// Builds one input bus and one output bus, the shape the processor's layout check is asked about.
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

// Accepted only when input and output are the same set and that set is mono or stereo; a mismatch,
// a disabled bus or any multichannel layout is refused.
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

    // An input bus with no output bus at all is also refused.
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
    // Zero, negative and NaN rates all fall back to 48000, and a valid rate reaches both the
    // processor and its capture pipeline unchanged.
    const Case cases[] = {{0.0, 48000.0},
                          {-1.0, 48000.0},
                          {std::numeric_limits<double>::quiet_NaN(), 48000.0},
                          {44100.0, 44100.0},
                          {96000.0, 96000.0}};
    TessarinOmbrantProcessor p;
    const auto& capture = p.getCapturePipeline();
    for (const auto& c : cases)
    {
        // The same instance is prepared again for each case, so pending audio must be empty every
        // time; at 44100 Hz the capacity bound comes to 959 + 512 × 48000 / 44100 ≈ 1516.3
        // samples.
        p.prepareToPlay(c.rate, 512);
        EXPECT_EQ(p.getCurrentSampleRate(), c.expected) << c.rate;
        EXPECT_EQ(capture.getSampleRate(), c.expected) << c.rate;
        // Room for a frame short of full plus what one block makes at 48 kHz.
        EXPECT_GE(capture.getPendingCapacity(), 959 + 512 * 48000.0 / c.expected) << c.rate;
        EXPECT_EQ(capture.getPendingSize(), 0u);
    }
    // releaseResources leaves nothing pending either.
    p.releaseResources();
    EXPECT_EQ(capture.getPendingSize(), 0u);
}

TEST(ProcessorLifecycle, AnnouncedMaximumBlockIsFlooredAtOneFrame)
{
    struct Case
    {
        double rate;
        int announced, slice;
    };
    // The slice is the announced block, but never less than 20 ms at the host rate, and the last
    // case shows a cap at 1 << 16: at 44100 Hz an announced 512 becomes 882, and at 192000 Hz an
    // announced 1 becomes 3840.
    const Case cases[] = {
        {48000.0, 0, 960},   {48000.0, 1, 960},     {48000.0, -7, 960},
        {44100.0, 1, 882},   {22050.0, 0, 441},     {192000.0, 1, 3840},
        {44100.0, 512, 882}, {48000.0, 2048, 2048}, {48000.0, 1 << 20, 1 << 16},
    };
    TessarinOmbrantProcessor p;
    const auto& capture = p.getCapturePipeline();
    for (const auto& c : cases)
    {
        p.prepareToPlay(c.rate, c.announced);
        EXPECT_EQ(capture.getSliceSamples(), c.slice) << c.rate << " Hz, " << c.announced;
    }
}

// A host that announced a block of 1 and then hands over 4096 samples at a time.
TEST(ProcessorLifecycle, BlocksLongerThanAnnouncedPassThroughAndStreamInSlices)
{
    const double rate = 44100.0;
    const int block = 4096, blocks = 22; // a little over two seconds
    // Announcing 1 floors the slice at 882, below the 4096 handed over, so every block is split
    // into slices.
    ConnectedProcessor rig(rate, 1);
    ASSERT_TRUE(rig.isReady());
    auto& processor = rig.processor();
    const auto& capture = processor.getCapturePipeline();
    ASSERT_LT(capture.getSliceSamples(), block);

    juce::AudioBuffer<float> buffer(2, block);
    juce::MidiBuffer midi;
    juce::Random random(3);
    size_t allocations = 0;
    for (int b = 0; b < blocks; ++b)
    {
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < block; ++i)
                buffer.setSample(ch, i, random.nextFloat() - 0.5f);
        const juce::AudioBuffer<float> original(buffer);
        {
            // Only processBlock is counted; filling the buffer and copying it happen outside the
            // counter's scope.
            AllocationCounter counter;
            processor.processBlock(buffer, midi);
            allocations += counter.count();
        }
        for (int ch = 0; ch < 2; ++ch)
            ASSERT_EQ(std::memcmp(buffer.getReadPointer(ch), original.getReadPointer(ch),
                                  sizeof(float) * block),
                      0);
        ASSERT_LT(capture.getPendingSize(), 960u) << "a complete frame was left behind";
    }
    EXPECT_EQ(allocations, 0u);
    // Every sample, converted to 48 kHz, is in a frame or waiting for one.
    const auto sequence = capture.getNextSequence();
    // 22 blocks of 4096 are 90112 samples, or about 98081.1 at 48 kHz: 102 frames of 960 make
    // 97920, with about 161 left pending.
    EXPECT_NEAR(sequence * 960.0 + (double)capture.getPendingSize(),
                blocks * block * 48000.0 / rate, 1.0);
    // The host has every frame, numbered from 0 without a gap.
    const auto& frames = rig.receiveAudio(sequence);
    ASSERT_EQ(frames.size(), sequence);
    for (size_t i = 0; i < frames.size(); ++i)
        EXPECT_EQ(frames[i].sequence, i);
}

TEST(ProcessorLifecycle, ProcessBlockLeavesTheBufferBitIdentical)
{
    TessarinOmbrantProcessor p;
    // Prepared without a rig; the random stereo content spans [-1, 1).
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
    // One warm-up cycle, so that threads the framework starts lazily count in the baseline. The
    // last instance also stops the discovery thread, which ends on its own, soon after.
    const auto settled = []
    {
        // Polls up to 400 times at 5 ms, about two seconds, for every discovery thread to end.
        for (int wait = 0; wait < 400 && DiscoveryService::stillRunning() > 0; ++wait)
            juce::Thread::sleep(5);
        return DiscoveryService::stillRunning() == 0;
    };
    std::make_unique<TessarinOmbrantProcessor>().reset();
    ASSERT_TRUE(settled());
    const int baseline = countThreads();
    for (int i = 0; i < 300; ++i)
    {
        auto p = std::make_unique<TessarinOmbrantProcessor>();
        ASSERT_TRUE(p->getClient().isThreadRunning());
        // Every third instance is prepared first, so destruction is checked both with and without
        // prepareToPlay having run.
        if (i % 3 == 0)
            p->prepareToPlay(48000.0, 256);
        p.reset();
        ASSERT_TRUE(settled()) << "cycle " << i;
        // The worker's run() has ended when the destructor returns; the detached OS thread may
        // take a moment more to leave the task list (longer under the sanitizers).
        for (int wait = 0; wait < 100 && countThreads() != baseline; ++wait)
            juce::Thread::sleep(5);
        // Compared on every cycle, so a single leaked thread fails at the cycle that leaked it.
        ASSERT_EQ(countThreads(), baseline) << "cycle " << i;
    }
}
