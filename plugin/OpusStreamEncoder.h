#pragma once

#include <juce_core/juce_core.h>

struct OpusEncoder;

namespace tessarin::ombrant
{

// Owns one libopus encoder for the outgoing stream.
class OpusStreamEncoder
{
public:
    static constexpr int maxPacketBytes = 4000;

    OpusStreamEncoder() = default;
    ~OpusStreamEncoder();

    bool prepare(int newSampleRate, int newChannels);
    bool isReady() const noexcept { return opusEncoder != nullptr; }
    // Forgets the stream so far, as a new encoder would, without allocating.
    void reset() noexcept;

    // Allocates; kept for callers off the audio thread.
    juce::MemoryBlock encodeFrame(const float* samples, int numSamples);

    // Real-time form: encodes into a caller-owned buffer of at least maxPacketBytes bytes.
    // Returns the packet size, or 0 when the encoder failed or produced nothing.
    int encodeFrameInto(const float* samples, int numSamples, unsigned char* out) noexcept;

    int getSampleRate() const noexcept { return sampleRate; }
    int getChannels() const noexcept { return channels; }

private:
    OpusEncoder* opusEncoder = nullptr;
    int sampleRate = 48000;
    int channels = 1;

    JUCE_DECLARE_NON_COPYABLE(OpusStreamEncoder)
};
} // namespace tessarin::ombrant
