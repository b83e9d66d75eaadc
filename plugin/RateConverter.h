#pragma once

struct SpeexResamplerState_;

namespace tessarin::ombrant
{

// Brings a mono stream at the DAW's rate to 48 kHz with libspeexdsp's band-limited resampler.
// Its filter memory and phase carry over from call to call, so the output runs at exactly
// 48 kHz however the input is cut into blocks. At 48 kHz it only copies.
class RateConverter
{
public:
    static constexpr int outputRate = 48000;
    // libspeexdsp's "VoIP" setting: flat to 18 kHz from 44.1 kHz, images and aliases at least
    // 80 dB down, far under Opus's own noise at our bitrate; the higher settings cost more and
    // delay more for nothing a listener to the intercom can hear.
    static constexpr int quality = 3;

    RateConverter() = default;
    ~RateConverter();
    RateConverter(const RateConverter&) = delete;
    RateConverter& operator=(const RateConverter&) = delete;

    // Allocates. The rate is rounded to whole hertz. False when the converter cannot be made,
    // in which case process() makes nothing.
    bool prepare(double inputRate);
    // Forgets all input so far, without allocating.
    void reset() noexcept;

    bool isPassThrough() const noexcept { return inputRate == outputRate; }
    int getInputRate() const noexcept { return inputRate; }
    // What the conversion delays the stream by, in 48 kHz samples: fixed for a rate.
    int getLatency() const noexcept { return latency; }
    // The most outputs one call makes from `count` inputs.
    int maxOutputFor(int count) const noexcept;

    // Converts from the front of `input` while `output` has room; `used` says how much input
    // was taken. Returns the outputs written. Never allocates.
    int process(const float* input, int count, float* output, int capacity, int& used) noexcept;

private:
    SpeexResamplerState_* state = nullptr;
    int inputRate = outputRate;
    int latency = 0;
};

} // namespace tessarin::ombrant
