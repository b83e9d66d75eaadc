#pragma once

#include <algorithm>
#include <cmath>

// The arithmetic of the capture path, as pure functions so every rule can be checked without a
// processor, a client or a thread.
namespace tessarin::ombrant::capture
{

constexpr double codecRate = 48000.0;
constexpr int frameSamples = 960;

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
