/*
 * Wraps one libopus encoder for the outgoing stream. prepare() creates it at the given rate and
 * channel count, set to VoIP, 64 kb/s, complexity 5 and a voice signal. encodeFrameInto() writes
 * one packet into a buffer the caller owns, and encodeFrame() wraps that in a newly allocated
 * block. Until prepare() succeeds, encoding yields 0 bytes.
 */
#include "plugin/OpusStreamEncoder.h"

#include <opus.h>

namespace tessarin::ombrant
{

OpusStreamEncoder::~OpusStreamEncoder()
{
    if (opusEncoder != nullptr)
        opus_encoder_destroy(opusEncoder);
}

bool OpusStreamEncoder::prepare(int newSampleRate, int newChannels)
{
    int error = OPUS_OK;
    opusEncoder = opus_encoder_create(newSampleRate, newChannels, OPUS_APPLICATION_VOIP, &error);
    // Either sign of failure leaves the encoder null, so isReady() is false and encodeFrameInto()
    // returns 0.
    if (opusEncoder == nullptr || error != OPUS_OK)
    {
        if (opusEncoder != nullptr)
            opus_encoder_destroy(opusEncoder);
        opusEncoder = nullptr;
        return false;
    }

    opus_encoder_ctl(opusEncoder, OPUS_SET_BITRATE(64000));
    opus_encoder_ctl(opusEncoder, OPUS_SET_COMPLEXITY(5));
    opus_encoder_ctl(opusEncoder, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
    sampleRate = newSampleRate;
    channels = newChannels;
    return true;
}

void OpusStreamEncoder::reset() noexcept
{
    if (opusEncoder != nullptr)
        opus_encoder_ctl(opusEncoder, OPUS_RESET_STATE);
}

juce::MemoryBlock OpusStreamEncoder::encodeFrame(const float* samples, int numSamples)
{
    juce::MemoryBlock packet(maxPacketBytes, true);
    const int n =
        encodeFrameInto(samples, numSamples, static_cast<unsigned char*>(packet.getData()));
    // When the encode fails, n is 0 and the block is returned empty.
    packet.setSize(static_cast<size_t>(n));
    return packet;
}

int OpusStreamEncoder::encodeFrameInto(const float* samples, int numSamples,
                                       unsigned char* out) noexcept
{
    if (opusEncoder == nullptr)
        return 0;
    // libopus takes only its allowed frame lengths at the prepared rate (960 for 20 ms at 48 kHz).
    // Its negative error codes are folded into 0.
    const auto n = opus_encode_float(opusEncoder, samples, numSamples, out, maxPacketBytes);
    return n > 0 ? static_cast<int>(n) : 0;
}
} // namespace tessarin::ombrant
