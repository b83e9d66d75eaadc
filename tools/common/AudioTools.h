#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <cstddef>
#include <vector>

namespace tessarin::ombrant::tools
{

// An audio file's samples with the rate they were recorded at.
struct Clip
{
    double sampleRate = 0.0;
    juce::AudioBuffer<float> audio;
};

// A WAV or AIFF file, or its first maxSeconds. False with a reason when it cannot be read.
bool readAudioFile(const juce::File& file, Clip& clip, juce::String& error,
                   double maxSeconds = 0.0);

std::vector<float> mixToMono(const juce::AudioBuffer<float>& audio);

// Band-limited resampling by a windowed sinc, good enough that a measurement made on the
// result reflects the system under test rather than this converter.
std::vector<float> resample(const float* input, std::size_t count, double fromRate, double toRate);
juce::AudioBuffer<float> resample(const juce::AudioBuffer<float>& audio, double fromRate,
                                  double toRate);

} // namespace tessarin::ombrant::tools
