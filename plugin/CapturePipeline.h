#pragma once

#include "plugin/FrameSink.h"
#include "plugin/OpusStreamEncoder.h"
#include "plugin/RateConverter.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessarin::ombrant
{

// The capture path from the DAW's block to encoded frames: mono mix, conversion to 48 kHz,
// the backlog of samples short of a frame, Opus, and the sequence numbers.
//
// prepare() and reset() run off the audio thread and never while process() runs (a DAW does
// not prepare or release a processor in the middle of a block), so nothing here is locked.
class CapturePipeline
{
public:
    CapturePipeline();

    // Allocates every buffer process() needs for blocks of up to maximumBlock samples, but never
    // less than one frame's length at the rate (longer blocks are taken in slices), and resets.
    void prepare(double sampleRate, int maximumBlock);
    // Empties the backlog and forgets the converter's and the encoder's history. Sequence
    // numbers run on, so the host never sees one twice.
    void reset() noexcept;

    // Audio thread. Mixes the first one or two channels (right is null for mono), converts,
    // and hands every frame it completes to the sink. Wait-free; never allocates. Returns the
    // block's mono peak.
    float process(const float* left, const float* right, int numSamples, FrameSink& sink) noexcept;

    // What conversion adds to the stream's delay, in 48 kHz samples (0 at 48 kHz).
    int getLatency() const noexcept { return converter.getLatency(); }
    double getSampleRate() const noexcept { return sampleRate; }
    // The 48 kHz samples waiting for a frame to complete, and room for them.
    std::size_t getPendingSize() const noexcept { return pendingCount; }
    std::size_t getPendingCapacity() const noexcept { return backlog.size(); }
    std::uint32_t getNextSequence() const noexcept { return nextSequence; }
    // The longest stretch of input one pass takes; longer blocks are cut into slices of it.
    int getSliceSamples() const noexcept { return sliceSamples; }

private:
    friend struct CapturePipelineProbe; // tests start the sequence near its wrap

    float captureSlice(const float* left, const float* right, int numSamples, FrameSink& sink);
    void cutFrames(FrameSink& sink);

    double sampleRate = 48000.0;
    int sliceSamples = 0;
    RateConverter converter;
    OpusStreamEncoder encoder;
    std::vector<float> mono;
    // Front pendingCount samples are the backlog; the rest is room for one slice's output.
    std::vector<float> backlog;
    std::size_t pendingCount = 0;
    std::vector<unsigned char> packet;
    std::uint32_t nextSequence = 0;
};

} // namespace tessarin::ombrant
