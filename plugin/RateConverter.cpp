/*
 * Wraps a libspeexdsp resampler that brings mono input at the prepared rate to 48 kHz. When the
 * rate is already 48 kHz, prepare() creates no resampler and process() only copies. process()
 * reports the input it took, so a caller can loop until all its input is used. reset() clears the
 * filter memory without reallocating.
 */
#include "plugin/RateConverter.h"

#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tessarin::ombrant
{

RateConverter::~RateConverter()
{
    if (state != nullptr)
        speex_resampler_destroy(state);
}

bool RateConverter::prepare(double rate)
{
    if (state != nullptr)
        speex_resampler_destroy(state);
    state = nullptr;
    latency = 0;
    // Rounded and kept within 1 to 2^24 Hz, so maxOutputFor() never divides by zero; 44100.4
    // becomes 44100.
    inputRate = (int)std::clamp<long long>(std::llround(rate), 1, 1 << 24);
    if (isPassThrough())
        return true;

    int error = RESAMPLER_ERR_SUCCESS;
    state =
        speex_resampler_init(1, (spx_uint32_t)inputRate, (spx_uint32_t)outputRate, quality, &error);
    if (state == nullptr || error != RESAMPLER_ERR_SUCCESS)
    {
        if (state != nullptr)
            speex_resampler_destroy(state);
        state = nullptr;
        return false;
    }
    // Only a real resampler has a delay; pass-through keeps 0.
    latency = speex_resampler_get_output_latency(state);
    return true;
}

void RateConverter::reset() noexcept
{
    if (state != nullptr)
        speex_resampler_reset_mem(state);
}

int RateConverter::maxOutputFor(int count) const noexcept
{
    // The phase carried over can add one output to the exact share of the call.
    const auto exact = ((std::int64_t)count * outputRate + inputRate - 1) / inputRate;
    // At 44100 Hz with 1024 inputs: 49152000 / 44100 rounds up to 1115, plus 1 gives 1116.
    return (int)exact + 1;
}

int RateConverter::process(const float* input, int count, float* output, int capacity,
                           int& used) noexcept
{
    used = 0;
    if (count <= 0 || capacity <= 0)
        return 0;
    if (isPassThrough())
    {
        used = std::min(count, capacity);
        std::copy(input, input + used, output);
        return used;
    }
    if (state == nullptr)
    {
        used = count; // nothing to convert with: the input is dropped, not left pending
        return 0;
    }
    auto inLength = (spx_uint32_t)count;
    auto outLength = (spx_uint32_t)capacity;
    // Channel 0. On return, inLength holds the inputs consumed and outLength the outputs written.
    speex_resampler_process_float(state, 0, input, &inLength, output, &outLength);
    used = (int)inLength;
    return (int)outLength;
}

} // namespace tessarin::ombrant
