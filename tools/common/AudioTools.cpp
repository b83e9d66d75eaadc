/*
 * Loads WAV or AIFF files into a Clip, averages a buffer's channels to mono, and converts sample
 * rates with a windowed-sinc interpolator. The buffer overload of resample runs the pointer
 * overload on each channel and copies the results into a new buffer. Each call builds its own
 * format manager or kernel table, so the functions share no state.
 */
#include "tools/common/AudioTools.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <cmath>

namespace tessarin::ombrant::tools
{

bool readAudioFile(const juce::File& file, Clip& clip, juce::String& error, double maxSeconds)
{
    // Checked before any reader is built so that a missing file gets its own message instead of
    // the generic unreadable one.
    if (!file.existsAsFile())
    {
        error = "no such file: " + file.getFullPathName();
        return false;
    }
    // WAV and AIFF only: the other formats would pull in codec libraries for nothing.
    juce::AudioFormatManager formats;
    // The true makes WAV the manager's default format; AIFF is only recognised.
    formats.registerFormat(new juce::WavAudioFormat(), true);
    formats.registerFormat(new juce::AiffAudioFormat(), false);
    // createReaderFor gives null when no registered format recognises the file; the unique_ptr
    // owns the reader it returns.
    std::unique_ptr<juce::AudioFormatReader> reader(formats.createReaderFor(file));
    if (reader == nullptr)
    {
        error = "not a readable audio file: " + file.getFullPathName();
        return false;
    }
    // AudioBuffer sizes are int, so longer files are refused rather than truncated; a reader with
    // no channels or a non-positive rate is refused too.
    if (reader->lengthInSamples > (juce::int64)std::numeric_limits<int>::max() ||
        reader->numChannels < 1 || reader->sampleRate <= 0.0)
    {
        error = "unsupported audio file: " + file.getFullPathName();
        return false;
    }
    auto length = (int)reader->lengthInSamples;
    // Zero or a negative maxSeconds keeps the whole file; 2.5 s at 48000 Hz caps it at 120000
    // samples, or at the file's length if that is shorter.
    if (maxSeconds > 0.0)
        length = (int)std::min<juce::int64>(length, (juce::int64)(maxSeconds * reader->sampleRate));
    clip.sampleRate = reader->sampleRate;
    clip.audio.setSize((int)reader->numChannels, length);
    // Reads from the file's first sample into the start of the buffer, which was sized to exactly
    // length samples above.
    if (!reader->read(&clip.audio, 0, length, 0, true, true))
    {
        error = "read failed: " + file.getFullPathName();
        return false;
    }
    return true;
}

// Averages rather than sums: stereo samples 1.0 and 0.5 give 0.75. With no channels the result is
// all zeros, one per sample.
std::vector<float> mixToMono(const juce::AudioBuffer<float>& audio)
{
    std::vector<float> mono((size_t)audio.getNumSamples(), 0.0f);
    const int channels = audio.getNumChannels();
    if (channels == 0)
        return mono;
    const float gain = 1.0f / (float)channels;
    for (int ch = 0; ch < channels; ++ch)
    {
        const float* in = audio.getReadPointer(ch);
        for (size_t i = 0; i < mono.size(); ++i)
            mono[i] += in[i] * gain;
    }
    return mono;
}

std::vector<float> resample(const float* input, std::size_t count, double fromRate, double toRate)
{
    // Bad rates or no input give an empty vector; equal rates give an unfiltered copy.
    if (fromRate <= 0.0 || toRate <= 0.0 || count == 0)
        return {};
    if (fromRate == toRate)
        return std::vector<float>(input, input + count);

    const double ratio = toRate / fromRate;
    // Cut-off just below the lower Nyquist frequency, in input-sample units.
    const double cutoff = std::min(1.0, ratio) * 0.97;
    // Example: 48000 to 16000 gives ratio 1/3, a cut-off near 0.323 and a half-width of 72 input
    // samples; upsampling keeps 0.97 and 24.
    const double halfWidth = 24.0 / std::min(1.0, ratio);

    // The Blackman-windowed sinc, tabulated: evaluating it per tap is most of the cost.
    constexpr int stepsPerSample = 512;
    // The extra two entries keep kernel[k + 1] in range when a tap sits exactly halfWidth away.
    const auto tableSize = (std::size_t)std::ceil(halfWidth * stepsPerSample) + 2;
    std::vector<double> kernel(tableSize);
    for (std::size_t k = 0; k < tableSize; ++k)
    {
        const double x = (double)k / stepsPerSample;
        // Clamping u to 1 outside the half-width makes the window 0.42 - 0.5 + 0.08 = 0, so edge
        // taps vanish.
        const double u = std::min(1.0, x / halfWidth);
        const double window = 0.42 + 0.5 * std::cos(juce::MathConstants<double>::pi * u) +
                              0.08 * std::cos(2.0 * juce::MathConstants<double>::pi * u);
        const double arg = juce::MathConstants<double>::pi * cutoff * x;
        // At zero the limit value 1 replaces the 0/0 division.
        const double sinc = arg < 1e-12 ? 1.0 : std::sin(arg) / arg;
        // Scaling by cutoff makes the taps sum to about one, so a constant input keeps its level
        // at any ratio.
        kernel[k] = cutoff * sinc * window;
    }

    // Example: 1000 samples from 44100 to 48000 Hz give floor(1088.4) = 1088 outputs.
    const auto outCount = (std::size_t)std::floor((double)count * ratio);
    std::vector<float> out(outCount);
    for (std::size_t j = 0; j < outCount; ++j)
    {
        // The output sample's position in input-sample time; taps are cut to the input's bounds,
        // so the first and last outputs use fewer of them.
        const double centre = (double)j / ratio;
        const auto first = std::max(0L, (long)std::ceil(centre - halfWidth));
        const auto last = std::min((long)count - 1, (long)std::floor(centre + halfWidth));
        double sum = 0.0;
        for (long i = first; i <= last; ++i)
        {
            // Distance in table steps; the fractional part interpolates linearly between
            // neighbouring entries.
            const double position = std::abs(centre - (double)i) * stepsPerSample;
            const auto k = (std::size_t)position;
            const double fraction = position - (double)k;
            sum += (double)input[i] * (kernel[k] + fraction * (kernel[k + 1] - kernel[k]));
        }
        out[j] = (float)sum;
    }
    return out;
}

juce::AudioBuffer<float> resample(const juce::AudioBuffer<float>& audio, double fromRate,
                                  double toRate)
{
    std::vector<std::vector<float>> channels;
    for (int ch = 0; ch < audio.getNumChannels(); ++ch)
        channels.push_back(
            resample(audio.getReadPointer(ch), (size_t)audio.getNumSamples(), fromRate, toRate));
    // Every channel comes back the same length, because each has the same count and rates; no
    // channels gives an empty buffer.
    const int length = channels.empty() ? 0 : (int)channels.front().size();
    juce::AudioBuffer<float> out(audio.getNumChannels(), length);
    for (int ch = 0; ch < audio.getNumChannels(); ++ch)
        out.copyFrom(ch, 0, channels[(size_t)ch].data(), length);
    return out;
}

} // namespace tessarin::ombrant::tools
