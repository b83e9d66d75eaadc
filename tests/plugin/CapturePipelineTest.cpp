#include "plugin/CaptureMath.h"
#include "support/AllocationCounter.h"
#include "support/ConnectedProcessor.h"
#include "support/MessagePump.h"
#include "support/TessarinOmbrantProcessorProbe.h"

#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>
#include <opus.h>

#include <atomic>
#include <cmath>
#include <thread>

namespace capture = tessarin::ombrant::capture;

namespace
{
constexpr double pi = 3.14159265358979323846;

// Feeds a mono signal through processBlock in blocks, pausing whenever enough frames are in
// flight that the client's queue could overflow, so every frame reaches the host.
void stream(ConnectedProcessor& rig, const std::vector<float>& signal, int block, int channels = 1)
{
    auto& processor = rig.processor();
    const double ratio = processor.getCurrentSampleRate() / capture::codecRate;
    size_t produced48k = 0;
    juce::AudioBuffer<float> buffer(channels, block);
    juce::MidiBuffer midi;
    for (size_t start = 0; start + (size_t)block <= signal.size(); start += (size_t)block)
    {
        for (int ch = 0; ch < channels; ++ch)
            buffer.copyFrom(ch, 0, signal.data() + start, block);
        processor.processBlock(buffer, midi);
        produced48k += capture::resampledCount(block, ratio);
        const size_t frames = produced48k / (size_t)capture::frameSamples;
        if (frames >= rig.received().size() + 40)
            rig.receiveAudio(frames);
    }
    rig.receiveAudio(produced48k / (size_t)capture::frameSamples);
}

std::vector<float> decode(const std::vector<ConnectedProcessor::AudioFrame>& frames)
{
    int error = 0;
    OpusDecoder* decoder = opus_decoder_create(48000, 1, &error);
    std::vector<float> out;
    std::vector<float> pcm(960);
    for (const auto& frame : frames)
    {
        const int n =
            opus_decode_float(decoder, reinterpret_cast<const unsigned char*>(frame.packet.data()),
                              (opus_int32)frame.packet.size(), pcm.data(), 960, 0);
        if (n > 0)
            out.insert(out.end(), pcm.begin(), pcm.begin() + n);
    }
    opus_decoder_destroy(decoder);
    return out;
}

// Normalised correlation of `decoded` against `reference`, aligned for the codec's delay. The
// alignment is found per 100 ms window: the hold restarts its position in every block, so at
// rates other than 48 kHz the stream runs slightly long and its delay drifts. Windows count by
// their energy, so pauses in speech weigh little.
double alignedCorrelation(const std::vector<float>& decoded, const std::vector<float>& reference)
{
    const size_t skip = 2400, window = 4800, maxLag = 1200; // the encoder's first 50 ms settle
    double weighted = 0, totalEnergy = 0;
    for (size_t start = skip;
         start + window + maxLag <= decoded.size() && start + window <= reference.size();
         start += window)
    {
        double best = -1.0, energy = 0;
        for (size_t i = start; i < start + window; ++i)
            energy += (double)reference[i] * reference[i];
        for (size_t lag = 0; lag < maxLag; ++lag)
        {
            double xy = 0, yy = 0;
            for (size_t i = start; i < start + window; ++i)
            {
                const double x = reference[i], y = decoded[i + lag];
                xy += x * y;
                yy += y * y;
            }
            if (energy > 0 && yy > 0)
                best = std::max(best, xy / std::sqrt(energy * yy));
        }
        weighted += best * energy;
        totalEnergy += energy;
    }
    return totalEnergy > 0 ? weighted / totalEnergy : -1.0;
}

// A signal as a function of time, sampled at any rate.
using Signal = std::function<double(double seconds)>;

std::vector<float> sampled(const Signal& signal, double rate, double seconds)
{
    std::vector<float> out((size_t)(rate * seconds));
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = (float)signal((double)i / rate);
    return out;
}

Signal tone()
{
    return [](double t) { return 0.5 * std::sin(2 * pi * 1000.0 * t); };
}

Signal sweep(double seconds)
{
    // Exponential 100 Hz to 4 kHz.
    const double k = std::log(4000.0 / 100.0) / seconds;
    return [k](double t) { return 0.5 * std::sin(2 * pi * 100.0 * (std::exp(k * t) - 1.0) / k); };
}

// A spoken phrase from espeak-ng, resampled by interpolation; empty when espeak-ng is missing.
std::vector<float> speechAt(double rate)
{
    static juce::AudioBuffer<float> clip;
    static double clipRate = 0;
    if (clipRate == 0)
    {
        const auto file = juce::File::createTempFile(".wav");
        juce::ChildProcess espeak;
        if (!espeak.start(juce::StringArray{"espeak-ng", "-w", file.getFullPathName(),
                                            "Testing the intercom feed, one two three four."}) ||
            !espeak.waitForProcessToFinish(20000) || !file.existsAsFile())
            return {};
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatReader> reader(
            wav.createReaderFor(file.createInputStream().release(), true));
        if (reader == nullptr)
            return {};
        clip.setSize(1, (int)reader->lengthInSamples);
        reader->read(&clip, 0, (int)reader->lengthInSamples, 0, true, false);
        clipRate = reader->sampleRate;
        file.deleteFile();
    }
    juce::LagrangeInterpolator interpolator;
    const double speed = clipRate / rate;
    std::vector<float> out((size_t)(clip.getNumSamples() / speed) - 8);
    interpolator.process(speed, clip.getReadPointer(0), out.data(), (int)out.size());
    return out;
}
} // namespace

TEST(CapturePipeline, FramesAreCutWheneverCompleteAndPendingStaysBelowAFrame)
{
    struct Case
    {
        double rate;
        int block;
        std::vector<size_t> pendingAfterFirstBlocks;
    };
    const std::vector<Case> cases{
        {48000.0, 480, {480, 0, 480, 0}},
        {48000.0, 960, {0, 0, 0}},
        {48000.0, 2048, {128, 256, 384}}, // two frames from most blocks
        {44100.0, 1024, {}},              // 1114 or 1115 samples a block
        {96000.0, 512, {256, 512, 768, 64}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(::testing::Message() << c.rate << " Hz, " << c.block);
        ConnectedProcessor rig(c.rate, c.block);
        ASSERT_TRUE(rig.isReady());
        juce::AudioBuffer<float> buffer(2, c.block);
        juce::MidiBuffer midi;
        juce::Random random(7);
        size_t produced = 0;
        for (int b = 0; b < 40; ++b)
        {
            for (int ch = 0; ch < 2; ++ch)
                for (int i = 0; i < c.block; ++i)
                    buffer.setSample(ch, i, random.nextFloat() - 0.5f);
            juce::AudioBuffer<float> copy(buffer);
            rig.processor().processBlock(buffer, midi);
            produced += capture::resampledCount(c.block, c.rate / 48000.0);
            const auto pending = rig.processor().getPendingSize();
            if ((size_t)b < c.pendingAfterFirstBlocks.size())
            {
                EXPECT_EQ(pending, c.pendingAfterFirstBlocks[(size_t)b]) << "block " << b;
            }
            EXPECT_EQ(pending, produced % 960);
            if (produced / 960 >= rig.received().size() + 30)
                rig.receiveAudio(produced / 960);
            for (int ch = 0; ch < 2; ++ch)
                ASSERT_EQ(std::memcmp(buffer.getReadPointer(ch), copy.getReadPointer(ch),
                                      sizeof(float) * (size_t)c.block),
                          0);
        }
        const auto& frames = rig.receiveAudio(produced / 960);
        ASSERT_EQ(frames.size(), produced / 960);
        for (size_t i = 0; i < frames.size(); ++i)
        {
            EXPECT_EQ(frames[i].sequence, i);
            EXPECT_EQ(frames[i].sampleRate, 48000);
            EXPECT_EQ(frames[i].channels, 1);
            EXPECT_EQ(frames[i].frameSamples, 960);
        }
    }
}

TEST(CapturePipeline, NothingIsCapturedUnlessTransmittingAndConnected)
{
    ConnectedProcessor rig(48000.0, 480);
    ASSERT_TRUE(rig.isReady());
    auto& processor = rig.processor();
    juce::AudioBuffer<float> buffer(2, 480);
    buffer.clear();
    buffer.setSample(0, 10, 0.8f);
    buffer.setSample(1, 10, 0.8f);
    juce::MidiBuffer midi;

    processor.processBlock(buffer, midi);
    EXPECT_EQ(processor.getInputLevel(), 0.8f);
    EXPECT_EQ(processor.getPendingSize(), 480u);

    // Transmit off: idle path; the level decays and the pending samples stay.
    processor.setTransmitEnabled(false);
    for (int i = 0; i < 5; ++i)
        processor.processBlock(buffer, midi);
    EXPECT_FLOAT_EQ(processor.getInputLevel(), 0.8f * std::pow(0.82f, 5.0f));
    EXPECT_EQ(processor.getPendingSize(), 480u);

    // Transmit on but the link dropped: still idle.
    processor.setTransmitEnabled(true);
    rig.host().closeConnection();
    ASSERT_TRUE(pumpUntil([&] { return !processor.getClient().isConnected(); }));
    for (int i = 0; i < 5; ++i)
        processor.processBlock(buffer, midi);
    EXPECT_EQ(processor.getPendingSize(), 480u);
    EXPECT_TRUE(rig.receiveAudio(1, 300).empty());
}

TEST(CapturePipeline, LevelFollowsTheMonoPeak)
{
    ConnectedProcessor rig(48000.0, 256);
    ASSERT_TRUE(rig.isReady());
    auto& processor = rig.processor();
    juce::AudioBuffer<float> buffer(2, 256);
    juce::MidiBuffer midi;
    buffer.clear();
    buffer.setSample(0, 3, 0.6f);
    buffer.setSample(1, 3, 0.2f); // mono 0.4
    processor.processBlock(buffer, midi);
    EXPECT_EQ(processor.getInputLevel(), 0.4f);

    // Left = +x and right = -x cancel: peak 0, the level falls by 0.88 per block.
    for (int i = 0; i < 256; ++i)
    {
        buffer.setSample(0, i, 0.9f);
        buffer.setSample(1, i, -0.9f);
    }
    processor.processBlock(buffer, midi);
    EXPECT_FLOAT_EQ(processor.getInputLevel(), 0.4f * 0.88f);

    // A mono layout copies channel 0.
    juce::AudioBuffer<float> mono(1, 256);
    mono.clear();
    mono.setSample(0, 0, -0.95f);
    processor.processBlock(mono, midi);
    EXPECT_EQ(processor.getInputLevel(), 0.95f);
}

TEST(CapturePipeline, SequenceNumbersWrap)
{
    ConnectedProcessor rig(48000.0, 960);
    ASSERT_TRUE(rig.isReady());
    TessarinOmbrantProcessorProbe::setNextSequence(rig.processor(), 0xFFFFFFFEu);
    stream(rig, sampled(tone(), 48000.0, 0.06), 960);
    const auto& frames = rig.received();
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0].sequence, 0xFFFFFFFEu);
    EXPECT_EQ(frames[1].sequence, 0xFFFFFFFFu);
    EXPECT_EQ(frames[2].sequence, 0u);
}

TEST(CapturePipeline, DecodedStreamMatchesTheInputAtEveryRate)
{
    struct Signal
    {
        const char* name;
        std::function<std::vector<float>(double rate)> at;
        std::function<std::vector<float>()> reference48k;
        double minimum;
    };
    const double seconds = 2.0;
    const std::vector<Signal> signals{
        {"1 kHz tone", [&](double r) { return sampled(tone(), r, seconds); },
         [&] { return sampled(tone(), 48000.0, seconds); }, 0.95},
        {"sweep", [&](double r) { return sampled(sweep(seconds), r, seconds); },
         [&] { return sampled(sweep(seconds), 48000.0, seconds); }, 0.95},
        {"speech", [](double r) { return speechAt(r); }, [] { return speechAt(48000.0); }, 0.9},
    };
    for (const auto& signal : signals)
        for (const double rate : {44100.0, 48000.0, 96000.0})
        {
            SCOPED_TRACE(::testing::Message() << signal.name << " at " << rate << " Hz");
            const auto input = signal.at(rate);
            if (input.empty())
            {
                ADD_FAILURE() << "espeak-ng could not make the speech clip";
                continue;
            }
            ConnectedProcessor rig(rate, 512);
            ASSERT_TRUE(rig.isReady());
            stream(rig, input, 512, 2);
            const auto& frames = rig.received();
            ASSERT_GT(frames.size(), 50u);
            for (size_t i = 0; i < frames.size(); ++i)
                ASSERT_EQ(frames[i].sequence, i) << "gap at frame " << i;
            const double correlation = alignedCorrelation(decode(frames), signal.reference48k());
            EXPECT_GE(correlation, signal.minimum);
            std::cout << "[ info ] " << signal.name << " at " << rate << " Hz: correlation "
                      << correlation << "\n";
        }
}

TEST(CapturePipeline, AudioThreadNeverAllocatesOncePrepared)
{
    struct Case
    {
        double rate;
        int preparedBlock;
        int block;
    };
    // The last case hands over blocks longer than announced, which are taken in slices.
    for (const auto& c :
         {Case{44100.0, 128, 128}, Case{48000.0, 512, 512}, Case{96000.0, 256, 1024}})
    {
        SCOPED_TRACE(::testing::Message() << c.rate << " Hz, " << c.block);
        ConnectedProcessor rig(c.rate, c.preparedBlock);
        ASSERT_TRUE(rig.isReady());
        std::atomic<bool> done{false};
        size_t allocations = 0;
        int frames = 0;
        std::thread audio(
            [&]
            {
                juce::AudioBuffer<float> buffer(2, c.block);
                juce::MidiBuffer midi;
                const auto input = sampled(tone(), c.rate, 8.0);
                const int blocks = (int)(input.size() / (size_t)c.block);
                AllocationCounter counter;
                for (int b = 0; b < blocks; ++b)
                {
                    buffer.copyFrom(0, 0, input.data() + (size_t)b * (size_t)c.block, c.block);
                    buffer.copyFrom(1, 0, input.data() + (size_t)b * (size_t)c.block, c.block);
                    rig.processor().processBlock(buffer, midi);
                    // About four times real time, so the worker keeps up as it would in a DAW.
                    std::this_thread::sleep_for(
                        std::chrono::microseconds((int)(c.block * 1e6 / c.rate / 4)));
                }
                allocations = counter.count();
                done = true;
            });
        while (!done)
            frames = (int)rig.receiveAudio(rig.received().size() + 1, 50).size();
        audio.join();
        frames = (int)rig.receiveAudio((size_t)(8.0 * 48000 / 960) - 1).size();
        EXPECT_EQ(allocations, 0u);
        EXPECT_GE(frames, 398); // the whole stream went out: the counted path is the real one
    }
}
