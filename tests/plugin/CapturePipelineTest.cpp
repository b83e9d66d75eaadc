#include "plugin/CapturePipeline.h"
#include "support/AllocationCounter.h"
#include "support/CapturePipelineProbe.h"
#include "support/ConnectedProcessor.h"
#include "support/MessagePump.h"
#include "tools/common/AudioTools.h"
#include "tools/common/Correlation.h"

#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>
#include <opus.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <iostream>

using namespace tessarin::ombrant;

using tessarin::ombrant::CapturePipeline;
using tessarin::ombrant::CapturePipelineProbe;
using tessarin::ombrant::FrameSink;

namespace
{
constexpr double pi = 3.14159265358979323846;

// Keeps every frame it is handed.
class VectorSink : public FrameSink
{
public:
    struct Frame
    {
        std::uint32_t sequence;
        std::vector<std::uint8_t> packet;
    };

    void frameReady(std::uint32_t sequence, const std::uint8_t* packet,
                    std::size_t size) noexcept override
    {
        frames.push_back({sequence, std::vector<std::uint8_t>(packet, packet + size)});
    }

    std::vector<Frame> frames;
};

// Counts frames and gaps in their sequence without allocating.
class CountingSink : public FrameSink
{
public:
    void frameReady(std::uint32_t sequence, const std::uint8_t* packet,
                    std::size_t size) noexcept override
    {
        if (frames > 0 && sequence != last + 1)
            ++gaps;
        if (packet == nullptr || size == 0)
            ++empty;
        last = sequence;
        ++frames;
    }

    size_t frames = 0, gaps = 0, empty = 0;
    std::uint32_t last = 0;
};

// Hands the signal to the pipeline in blocks of the given sizes, repeated in turn; a null
// right channel is a mono layout.
void feed(CapturePipeline& pipeline, const std::vector<float>& left,
          const std::vector<float>* right, const std::vector<int>& blocks, FrameSink& sink)
{
    size_t start = 0;
    for (size_t b = 0; start < left.size(); ++b)
    {
        const auto n = std::min((size_t)blocks[b % blocks.size()], left.size() - start);
        pipeline.process(left.data() + start, right != nullptr ? right->data() + start : nullptr,
                         (int)n, sink);
        start += n;
    }
}

std::vector<float> decode(const std::vector<VectorSink::Frame>& frames)
{
    int error = 0;
    OpusDecoder* decoder = opus_decoder_create(48000, 1, &error);
    std::vector<float> out;
    std::vector<float> pcm(960);
    for (const auto& frame : frames)
    {
        const int n = opus_decode_float(decoder, frame.packet.data(),
                                        (opus_int32)frame.packet.size(), pcm.data(), 960, 0);
        if (n > 0)
            out.insert(out.end(), pcm.begin(), pcm.begin() + n);
    }
    opus_decoder_destroy(decoder);
    return out;
}

// How closely `decoded` follows `reference` once lined up at `lag`: the correlation of each
// 100 ms window, each allowed to shift by up to half a millisecond on its own (the codec's
// delay moves a little as it switches modes), weighted by the window's energy so pauses in
// speech weigh little. The encoder's first 50 ms, while it settles, are left out.
double windowedCorrelation(const std::vector<float>& decoded, const std::vector<float>& reference,
                           long lag)
{
    const long skip = 2400, window = 4800, slack = 24;
    double weighted = 0, totalEnergy = 0;
    for (long start = skip; start + window <= (long)reference.size(); start += window)
    {
        double best = -1.0, energy = 0;
        for (long i = start; i < start + window; ++i)
            energy += (double)reference[(size_t)i] * reference[(size_t)i];
        for (long shift = lag - slack; shift <= lag + slack; ++shift)
        {
            if (start + shift < 0 || start + window + shift > (long)decoded.size())
                continue;
            double xy = 0, yy = 0;
            for (long i = start; i < start + window; ++i)
            {
                const double x = reference[(size_t)i], y = decoded[(size_t)(i + shift)];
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

#if !defined(_WIN32)
// A spoken phrase from espeak-ng, brought to the rate by a band-limited resampler; empty when
// espeak-ng is missing.
std::vector<float> speechAt(double rate)
{
    static std::vector<float> clip;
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
        juce::AudioBuffer<float> audio(1, (int)reader->lengthInSamples);
        reader->read(&audio, 0, (int)reader->lengthInSamples, 0, true, false);
        clip.assign(audio.getReadPointer(0), audio.getReadPointer(0) + audio.getNumSamples());
        clipRate = reader->sampleRate;
        file.deleteFile();
    }
    return tessarin::ombrant::tools::resample(clip.data(), clip.size(), clipRate, rate);
}
#endif

std::vector<float> noise(size_t count, int seed)
{
    juce::Random random(seed);
    std::vector<float> out(count);
    for (auto& x : out)
        x = random.nextFloat() - 0.5f;
    return out;
}

// Block sizes as a DAW hands them around loop points and automation, longer than announced
// (512) among them.
const std::vector<int> irregularBlocks{512, 17, 1, 4096, 300, 4095, 2, 960, 1023, 64};
} // namespace

// One rate per case, so that ctest runs them side by side: each puts six minutes of audio through
// the real encoder, about two seconds' work.
class CapturePipelineFrameCount : public ::testing::TestWithParam<double>
{
};

TEST_P(CapturePipelineFrameCount, SixtySecondsMakeThreeThousandFramesAtAnyBlocking)
{
    const double rate = GetParam();
    // Sixty seconds at any rate are 60 * 48000 = 2 880 000 samples at 48 kHz: 3000 frames of
    // 960, give or take one for the converter's delay.
    const auto seconds = 60;
    const long expectedSamples = 2'880'000, expectedFrames = 3000;
    struct Blocking
    {
        int announced; // the maximum block prepare() is told of
        std::vector<int> blocks;
    };
    const std::vector<Blocking> blockings{
        {512, {1}},
        {512, {64}},
        {512, {441}},
        {512, {512}},
        {512, {4096}},
        {512, irregularBlocks},
        // Longer than announced by far, taken in slices.
        {512, {8192}},
        // Announced, so a block is one slice: at 22.05 kHz 8192 samples make 18 or 19 frames at
        // once.
        {8192, {8192, 4096, 8192, 1000}},
    };
    for (const auto& blocking : blockings)
    {
        const auto& blocks = blocking.blocks;
        SCOPED_TRACE(::testing::Message()
                     << rate << " Hz, " << blocking.announced << " announced, blocks of "
                     << blocks[0] << (blocks.size() > 1 ? " and others" : ""));
        CapturePipeline pipeline;
        pipeline.prepare(rate, blocking.announced);
        // Silence keeps the codec cheap; counting needs no more.
        const std::vector<float> silence(8192, 0.0f);
        CountingSink sink;
        auto remaining = (long long)std::llround(seconds * rate);
        for (size_t b = 0; remaining > 0; ++b)
        {
            const auto n = (int)std::min<long long>(blocks[b % blocks.size()], remaining);
            pipeline.process(silence.data(), silence.data(), n, sink);
            remaining -= n;
            ASSERT_LT(pipeline.getPendingSize(), 960u) << "a complete frame was left behind";
        }
        EXPECT_NEAR((long)sink.frames, expectedFrames, 1);
        // Not only within a frame: every sample is accounted for.
        const auto samples = (long)(sink.frames * 960 + pipeline.getPendingSize());
        EXPECT_NEAR(samples, expectedSamples, 1);
        EXPECT_EQ(sink.gaps, 0u);
        EXPECT_EQ(sink.empty, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, CapturePipelineFrameCount,
                         ::testing::Values(22050.0, 44100.0, 48000.0, 88200.0, 96000.0, 192000.0),
                         [](const ::testing::TestParamInfo<double>& rateInfo)
                         { return std::to_string((int)rateInfo.param) + "Hz"; });

TEST(CapturePipeline, DecodedStreamFollowsTheInputAtEveryRate)
{
    struct Source
    {
        const char* name;
        std::function<std::vector<float>(double rate)> at;
        bool aperiodic; // its alignment is unambiguous, so the delay can be checked
        double minimum;
    };
    const double seconds = 2.0;
    const std::vector<Source> sources
    {
        {"1 kHz tone", [&](double r) { return sampled(tone(), r, seconds); }, false, 0.99},
            {"sweep", [&](double r) { return sampled(sweep(seconds), r, seconds); }, true, 0.99},
#if !defined(_WIN32) // espeak-ng speaks on the Linux side only
            {"speech", [](double r) { return speechAt(r); }, true, 0.96},
#endif
    };
    for (const auto& source : sources)
    {
        const auto reference = source.at(48000.0);
        if (reference.empty())
        {
            ADD_FAILURE() << "espeak-ng could not make the speech clip";
            continue;
        }
        double correlationAt48k = 0.0;
        long lagAt48k = 0;
        for (const double rate : {48000.0, 44100.0, 96000.0})
        {
            SCOPED_TRACE(::testing::Message() << source.name << " at " << rate << " Hz");
            CapturePipeline pipeline;
            pipeline.prepare(rate, 512);
            VectorSink sink;
            const auto input = source.at(rate);
            feed(pipeline, input, &input, {512}, sink);
            ASSERT_GT(sink.frames.size(), 50u);
            const auto decoded = decode(sink.frames);
            const auto found =
                tessarin::ombrant::tools::alignAndCorrelate(decoded, reference, 2400);
            ASSERT_TRUE(found.valid);
            const double correlation = windowedCorrelation(decoded, reference, found.lag);
            std::cout << "[ info ] " << source.name << " at " << rate << " Hz: correlation "
                      << correlation << " (whole signal " << found.correlation << "), lag "
                      << found.lag << "\n";
            EXPECT_GE(correlation, source.minimum);
            if (rate == 48000.0)
            {
                correlationAt48k = correlation;
                lagAt48k = found.lag;
                continue;
            }
            EXPECT_NEAR(correlation, correlationAt48k, 0.005);
            // The conversion delays the stream by what it reports, and no more.
            if (source.aperiodic)
            {
                EXPECT_NEAR(found.lag - lagAt48k, pipeline.getLatency(), 1);
            }
        }
    }
}

TEST(CapturePipeline, At48kHzTheEncoderSeesTheInputItself)
{
    const auto input = noise(48000, 3);
    CapturePipeline pipeline;
    pipeline.prepare(48000.0, 512);
    EXPECT_EQ(pipeline.getLatency(), 0);
    VectorSink sink;
    feed(pipeline, input, nullptr, irregularBlocks, sink);

    OpusStreamEncoder direct;
    ASSERT_TRUE(direct.prepare(48000, 1));
    std::vector<unsigned char> packet((size_t)OpusStreamEncoder::maxPacketBytes);
    ASSERT_EQ(sink.frames.size(), 50u);
    for (size_t f = 0; f < sink.frames.size(); ++f)
    {
        const int n = direct.encodeFrameInto(input.data() + f * 960, 960, packet.data());
        ASSERT_EQ(sink.frames[f].packet,
                  std::vector<std::uint8_t>(packet.begin(), packet.begin() + n))
            << "frame " << f;
    }
}

TEST(CapturePipeline, ResetAndPrepareForgetTheStreamButNotTheSequence)
{
    const std::vector<float> before = noise(16000, 5), after = noise(44100, 6);
    for (const bool byPrepare : {false, true})
    {
        SCOPED_TRACE(byPrepare ? "prepare" : "reset");
        CapturePipeline used;
        used.prepare(44100.0, 512);
        VectorSink earlier;
        feed(used, before, nullptr, {333}, earlier); // leaves a part frame pending
        ASSERT_GT(used.getPendingSize(), 0u);
        if (byPrepare)
            used.prepare(44100.0, 256);
        else
            used.reset();
        EXPECT_EQ(used.getPendingSize(), 0u);
        VectorSink later;
        feed(used, after, nullptr, {333}, later);

        CapturePipeline fresh;
        fresh.prepare(44100.0, 256);
        VectorSink expected;
        feed(fresh, after, nullptr, {333}, expected);

        ASSERT_EQ(later.frames.size(), expected.frames.size());
        ASSERT_FALSE(later.frames.empty());
        for (size_t f = 0; f < later.frames.size(); ++f)
        {
            EXPECT_EQ(later.frames[f].sequence, earlier.frames.size() + f);
            EXPECT_EQ(later.frames[f].packet, expected.frames[f].packet) << "frame " << f;
        }
    }
}

TEST(CapturePipeline, SequenceNumbersWrap)
{
    CapturePipeline pipeline;
    pipeline.prepare(48000.0, 960);
    CapturePipelineProbe::setNextSequence(pipeline, 0xFFFFFFFEu);
    VectorSink sink;
    feed(pipeline, sampled(tone(), 48000.0, 0.06), nullptr, {960}, sink);
    ASSERT_EQ(sink.frames.size(), 3u);
    EXPECT_EQ(sink.frames[0].sequence, 0xFFFFFFFEu);
    EXPECT_EQ(sink.frames[1].sequence, 0xFFFFFFFFu);
    EXPECT_EQ(sink.frames[2].sequence, 0u);
}

TEST(CapturePipeline, NeverAllocatesOncePrepared)
{
#if !defined(_WIN32) // there only operator new can be counted
    {
        // The counter sees the C libraries' own allocations, not only operator new.
        AllocationCounter counter;
        int error = 0;
        OpusDecoder* decoder = opus_decoder_create(48000, 1, &error);
        EXPECT_GE(counter.count(), 1u);
        opus_decoder_destroy(decoder);
    }
#endif
    for (const double rate : {22050.0, 44100.0, 48000.0, 96000.0, 192000.0})
    {
        SCOPED_TRACE(::testing::Message() << rate << " Hz");
        CapturePipeline pipeline;
        pipeline.prepare(rate, 256);
        const auto left = sampled(tone(), rate, 3.0);
        const auto right = noise(left.size(), 9);
        CountingSink sink;
        size_t allocations = 0;
        {
            AllocationCounter counter;
            feed(pipeline, left, &right, irregularBlocks, sink);
            pipeline.process(left.data(), nullptr, 4096, sink); // mono layout, sliced
            allocations = counter.count();
        }
        EXPECT_EQ(allocations, 0u);
        EXPECT_GE(sink.frames, 149u); // the counted path is the one that encodes
    }
}

// The processor as the pipeline's adapter, through a real socket to a scripted host.
TEST(CapturePipeline, ProcessorStreamsToTheHostAndHoldsItsBacklogWhileIdle)
{
    const double rate = 44100.0;
    const int block = 512;
    ConnectedProcessor rig(rate, block);
    ASSERT_TRUE(rig.isReady());
    auto& processor = rig.processor();
    const auto& capture = processor.getCapturePipeline();
    juce::MidiBuffer midi;

    // A little over two seconds of a tone: 100.5 frames' worth, so half a frame waits.
    const double seconds = 2.01;
    const auto signal = sampled(tone(), rate, seconds);
    juce::AudioBuffer<float> buffer(2, block);
    for (size_t start = 0; start < signal.size(); start += (size_t)block)
    {
        const int n = (int)std::min<size_t>((size_t)block, signal.size() - start);
        buffer.setSize(2, n, false, false, true);
        for (int ch = 0; ch < 2; ++ch)
            buffer.copyFrom(ch, 0, signal.data() + start, n);
        const juce::AudioBuffer<float> copy(buffer);
        processor.processBlock(buffer, midi);
        for (int ch = 0; ch < 2; ++ch)
            ASSERT_EQ(std::memcmp(buffer.getReadPointer(ch), copy.getReadPointer(ch),
                                  sizeof(float) * (size_t)n),
                      0);
        // Reads as it goes, so the client's bounded queue never has to evict.
        if (capture.getNextSequence() >= rig.received().size() + 40)
            rig.receiveAudio(capture.getNextSequence() - 20);
    }
    const auto& frames = rig.receiveAudio(102, 500);
    EXPECT_NEAR((double)frames.size(), seconds * 50.0, 1.0);
    for (size_t i = 0; i < frames.size(); ++i)
    {
        EXPECT_EQ(frames[i].sequence, i);
        EXPECT_EQ(frames[i].sampleRate, 48000);
        EXPECT_EQ(frames[i].channels, 1);
        EXPECT_EQ(frames[i].frameSamples, 960);
    }

    // Transmit off: the level decays by 0.82 a block to nothing, the backlog waits as it is.
    const auto pending = capture.getPendingSize();
    const auto sequence = capture.getNextSequence();
    ASSERT_GT(pending, 0u);
    const float level = processor.getInputLevel();
    ASSERT_GT(level, 0.4f);
    processor.setTransmitEnabled(false);
    processor.processBlock(buffer, midi);
    EXPECT_FLOAT_EQ(processor.getInputLevel(), level * 0.82f);
    for (int i = 0; i < 40; ++i)
        processor.processBlock(buffer, midi);
    EXPECT_EQ(processor.getInputLevel(), 0.0f);
    EXPECT_EQ(capture.getPendingSize(), pending);
    EXPECT_EQ(capture.getNextSequence(), sequence);

    // Streaming again, the meter follows the mono peak: a new peak at once, a lower one by
    // 0.88 a block.
    processor.setTransmitEnabled(true);
    buffer.setSize(2, block);
    buffer.clear();
    buffer.setSample(0, 3, 0.6f);
    buffer.setSample(1, 3, 0.2f);
    processor.processBlock(buffer, midi);
    EXPECT_EQ(processor.getInputLevel(), 0.4f);
    for (int i = 0; i < block; ++i)
    {
        buffer.setSample(0, i, 0.9f);
        buffer.setSample(1, i, -0.9f);
    }
    processor.processBlock(buffer, midi);
    EXPECT_FLOAT_EQ(processor.getInputLevel(), 0.352f); // a mono peak of 0: 0.4 * 0.88
    juce::AudioBuffer<float> mono(1, block);
    mono.clear();
    mono.setSample(0, 0, -0.95f);
    processor.processBlock(mono, midi);
    EXPECT_EQ(processor.getInputLevel(), 0.95f);

    // The link down: idle again, and again the backlog waits.
    const auto pendingAtDrop = capture.getPendingSize();
    const auto sequenceAtDrop = capture.getNextSequence();
    rig.host().closeConnection();
    ASSERT_TRUE(pumpUntil([&] { return !processor.getClient().isConnected(); }));
    for (int i = 0; i < 5; ++i)
        processor.processBlock(buffer, midi);
    EXPECT_FLOAT_EQ(processor.getInputLevel(), 0.35220285f); // 0.95 * 0.82^5 = 0.95 * 0.37073984
    EXPECT_EQ(capture.getPendingSize(), pendingAtDrop);
    EXPECT_EQ(capture.getNextSequence(), sequenceAtDrop);
}
