#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

// The arithmetic of the capture path, as pure functions so every rule can be checked without a
// processor, a client or a thread.
namespace tessarin::ombrant::capture
{

constexpr double codecRate = 48000.0;
constexpr int frameSamples = 960;

// Rates within this relative distance of 48 kHz are taken as 48 kHz.
inline bool isCodecRate(double ratio)
{
    return std::abs(ratio - 1.0) < 0.001;
}

// Outputs of the zero-order hold for one block: the k >= 0 with k * ratio < n, the position
// formed by repeated addition as the resampler forms it.
inline std::size_t resampledCount(int numSamples, double ratio)
{
    if (isCodecRate(ratio))
        return (std::size_t)std::max(numSamples, 0);
    std::size_t count = 0;
    for (double pos = 0.0; pos < numSamples; pos += ratio)
        ++count;
    return count;
}

// Appends one block, brought to 48 kHz by a zero-order hold whose position restarts at 0 in
// every block. Stops at the vector's capacity rather than reallocating.
inline void appendResampled(const float* mono, int numSamples, double ratio,
                            std::vector<float>& out)
{
    if (isCodecRate(ratio))
    {
        for (int i = 0; i < numSamples && out.size() < out.capacity(); ++i)
            out.push_back(mono[i]);
        return;
    }
    for (double pos = 0.0; pos < numSamples && out.size() < out.capacity(); pos += ratio)
        out.push_back(mono[std::clamp((int)pos, 0, numSamples - 1)]);
}

// The display level after an active block with this peak: a new peak is taken at once, a lower
// one is approached smoothly.
inline float activeLevel(float level, float peak)
{
    return peak >= level ? peak : std::fma(level, 0.88f, peak * 0.12f);
}

// The display level after an idle block.
inline float idleLevel(float level)
{
    return level > 0.0005f ? level * 0.82f : 0.0f;
}

// Mono mix of the first one or two channels, summed then halved in single precision.
inline void mixToMono(const float* left, const float* right, int numSamples, float* mono)
{
    if (right == nullptr)
    {
        std::copy(left, left + numSamples, mono);
        return;
    }
    for (int i = 0; i < numSamples; ++i)
        mono[i] = (left[i] + right[i]) * 0.5f;
}

inline float peakOf(const float* samples, int numSamples)
{
    float peak = 0.0f;
    for (int i = 0; i < numSamples; ++i)
        peak = std::max(peak, std::abs(samples[i]));
    return peak;
}

} // namespace tessarin::ombrant::capture
