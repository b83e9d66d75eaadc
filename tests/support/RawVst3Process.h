#pragma once

#include "support/MessagePump.h"
#include "support/ScriptedHost.h"

#include <juce_core/juce_core.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace tessarin::ombrant
{

// Raw process() calls on the component's processor, with stereo buffers of one block.
class RawProcess
{
public:
    RawProcess(Steinberg::Vst::IAudioProcessor& audioProcessor, int sampleRate, int blockSize)
        : processor(audioProcessor), rate(sampleRate), block(blockSize)
    {
        in.numChannels = out.numChannels = 2;
        in.channelBuffers32 = inputs.data();
        out.channelBuffers32 = outputs.data();
        data.symbolicSampleSize = Steinberg::Vst::kSample32;
        data.numSamples = block;
        data.numInputs = data.numOutputs = 1;
        data.inputs = &in;
        data.outputs = &out;
    }

    // `count` blocks of a tone; real-time blocks are paced as a sound card's, offline ones come
    // as fast as they are processed. False when a call fails or a block comes out changed.
    bool run(int count, Steinberg::Vst::ProcessModes mode)
    {
        auto next = juce::Time::getMillisecondCounterHiRes();
        for (int b = 0; b < count; ++b)
        {
            for (int i = 0; i < block; ++i, phase += 2.0 * 3.14159265358979 * 440.0 / rate)
                left[(size_t)i] = right[(size_t)i] = 0.3f * (float)std::sin(phase);
            data.processMode = mode;
            if (processor.process(data) != Steinberg::kResultOk ||
                std::memcmp(outLeft.data(), left.data(), sizeof(float) * block) != 0 ||
                std::memcmp(outRight.data(), right.data(), sizeof(float) * block) != 0)
                return false;
            if (mode == Steinberg::Vst::kRealtime)
            {
                next += 1000.0 * block / rate;
                const auto wait = (int)(next - juce::Time::getMillisecondCounterHiRes());
                if (wait > 0)
                    pumpMessages(wait);
            }
        }
        return true;
    }

private:
    Steinberg::Vst::IAudioProcessor& processor;
    const int rate, block;
    std::vector<float> left = std::vector<float>((size_t)block), right = left, outLeft = left,
                       outRight = left;
    std::array<float*, 2> inputs{left.data(), right.data()};
    std::array<float*, 2> outputs{outLeft.data(), outRight.data()};
    Steinberg::Vst::AudioBusBuffers in, out;
    Steinberg::Vst::ProcessData data;
    double phase = 0.0;
};

// The sequence numbers of the audio frames the host receives until none has come for quietMs.
inline std::vector<std::uint32_t> audioSequencesUntilQuiet(ScriptedHost& host, int quietMs)
{
    std::vector<std::uint32_t> sequences;
    while (const auto frame = host.nextFrameOf(FrameType::Audio, quietMs))
    {
        const auto* b = reinterpret_cast<const unsigned char*>(frame->payload.data());
        if (frame->payload.size() >= 12)
            sequences.push_back((std::uint32_t(b[8]) << 24) | (std::uint32_t(b[9]) << 16) |
                                (std::uint32_t(b[10]) << 8) | b[11]);
    }
    return sequences;
}
} // namespace tessarin::ombrant
