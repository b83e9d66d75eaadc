#include "plugin/CapturePipeline.h"

#include "plugin/CaptureMath.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tessarin::ombrant
{

namespace
{
constexpr int frameSamples = capture::frameSamples;
constexpr int maxSliceSamples = 1 << 16;

// One frame's length of input at the rate: a slice this long can always complete a frame, so
// the per-slice work (a converter call, a pass over the backlog) comes at most once a frame at
// any rate, where a fixed size would be cut ever finer as the rate rises.
int minimumSliceFor(double sampleRate)
{
    const double frameInput = std::ceil(sampleRate * frameSamples / capture::codecRate);
    return (int)std::min(frameInput, (double)maxSliceSamples);
}
} // namespace

CapturePipeline::CapturePipeline() : packet((size_t)OpusStreamEncoder::maxPacketBytes)
{
    // Without a codec the pipeline still runs; it just never produces a packet.
    encoder.prepare(RateConverter::outputRate, 1);
    prepare(sampleRate, 1024);
}

void CapturePipeline::prepare(double newSampleRate, int maximumBlock)
{
    sampleRate = newSampleRate > 0.0 ? newSampleRate : capture::codecRate;
    // Some hosts announce 0 or 1 for "unknown"; taken at its word, every block would then be
    // captured a sample at a time.
    sliceSamples = std::clamp(maximumBlock, minimumSliceFor(sampleRate), maxSliceSamples);
    converter.prepare(sampleRate);
    mono.assign(converter.isPassThrough() ? 0 : (size_t)sliceSamples, 0.0f);
    // Frames are cut as soon as they complete, so the backlog holds less than one frame
    // between slices; one slice's output comes on top.
    const int sliceOutput =
        converter.isPassThrough() ? sliceSamples : converter.maxOutputFor(sliceSamples);
    backlog.assign((size_t)(frameSamples + sliceOutput), 0.0f);
    reset();
}

void CapturePipeline::reset() noexcept
{
    pendingCount = 0;
    converter.reset();
    encoder.reset();
}

float CapturePipeline::process(const float* left, const float* right, int numSamples,
                               FrameSink& sink) noexcept
{
    if (left == nullptr || numSamples < 1)
        return 0.0f;
    float peak = 0.0f;
    // A block longer than announced is taken in slices rather than by growing the buffers.
    for (int start = 0; start < numSamples; start += sliceSamples)
    {
        const int n = std::min(sliceSamples, numSamples - start);
        peak = std::max(
            peak, captureSlice(left + start, right != nullptr ? right + start : nullptr, n, sink));
    }
    return peak;
}

float CapturePipeline::captureSlice(const float* left, const float* right, int numSamples,
                                    FrameSink& sink)
{
    if (converter.isPassThrough())
    {
        // Straight into the backlog: at 48 kHz the encoder sees the mix itself.
        float* tail = backlog.data() + pendingCount;
        capture::mixToMono(left, right, numSamples, tail);
        const float peak = capture::peakOf(tail, numSamples);
        pendingCount += (size_t)numSamples;
        cutFrames(sink);
        return peak;
    }

    capture::mixToMono(left, right, numSamples, mono.data());
    int taken = 0;
    while (taken < numSamples)
    {
        int used = 0;
        const int made = converter.process(mono.data() + taken, numSamples - taken,
                                           backlog.data() + pendingCount,
                                           (int)(backlog.size() - pendingCount), used);
        taken += used;
        pendingCount += (size_t)made;
        cutFrames(sink);
        if (used == 0 && made == 0)
            break; // the converter refuses; never spin on the audio thread
    }
    return capture::peakOf(mono.data(), numSamples);
}

void CapturePipeline::cutFrames(FrameSink& sink)
{
    size_t offset = 0;
    for (; pendingCount - offset >= (size_t)frameSamples; offset += (size_t)frameSamples)
    {
        const int n = encoder.encodeFrameInto(backlog.data() + offset, frameSamples, packet.data());
        if (n > 0)
            sink.frameReady(nextSequence++, packet.data(), (size_t)n);
    }
    if (offset == 0)
        return;
    pendingCount -= offset;
    std::memmove(backlog.data(), backlog.data() + offset, pendingCount * sizeof(float));
}

} // namespace tessarin::ombrant
