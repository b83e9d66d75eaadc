#include "tools/common/Correlation.h"

#include "tools/common/AudioTools.h"

#include <algorithm>
#include <cmath>
#include <complex>

namespace tessarin::ombrant::tools
{
namespace
{
using Complex = std::complex<double>;

// In-place iterative radix-2 FFT; size must be a power of two.
void fft(std::vector<Complex>& data, bool inverse)
{
    const std::size_t n = data.size();
    for (std::size_t i = 1, j = 0; i < n; ++i)
    {
        std::size_t bit = n >> 1;
        for (; (j & bit) != 0; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(data[i], data[j]);
    }
    for (std::size_t length = 2; length <= n; length <<= 1)
    {
        const double angle =
            2.0 * juce::MathConstants<double>::pi / (double)length * (inverse ? 1.0 : -1.0);
        const Complex step(std::cos(angle), std::sin(angle));
        for (std::size_t start = 0; start < n; start += length)
        {
            Complex w(1.0, 0.0);
            for (std::size_t k = 0; k < length / 2; ++k)
            {
                const Complex a = data[start + k];
                const Complex b = data[start + k + length / 2] * w;
                data[start + k] = a + b;
                data[start + k + length / 2] = a - b;
                w *= step;
            }
        }
    }
    if (inverse)
        for (auto& value : data)
            value /= (double)n;
}

std::size_t overlapAt(long lag, std::size_t receivedSize, std::size_t referenceSize)
{
    // i in [max(0, lag), min(R, F + lag))
    const long begin = std::max(0L, lag);
    const long end = std::min((long)receivedSize, (long)referenceSize + lag);
    return end > begin ? (std::size_t)(end - begin) : 0;
}

// Normalised correlation of received[i] with reference[i - lag] where both exist.
double correlationAt(const std::vector<float>& received, const std::vector<float>& reference,
                     long lag)
{
    double cross = 0.0, receivedEnergy = 0.0, referenceEnergy = 0.0;
    const long begin = std::max(0L, lag);
    const long end = std::min((long)received.size(), (long)reference.size() + lag);
    for (long i = begin; i < end; ++i)
    {
        const double r = received[(size_t)i];
        const double f = reference[(size_t)(i - lag)];
        cross += r * f;
        receivedEnergy += r * r;
        referenceEnergy += f * f;
    }
    const double norm = std::sqrt(receivedEnergy * referenceEnergy);
    return norm > 0.0 ? cross / norm : 0.0;
}
} // namespace

Alignment alignAndCorrelate(const std::vector<float>& received, const std::vector<float>& reference,
                            std::size_t maxLag, std::size_t minOverlap)
{
    Alignment result;
    if (received.empty() || reference.empty())
        return result;

    std::size_t size = 1;
    while (size < received.size() + reference.size())
        size <<= 1;

    // Cross-correlation c[lag] = sum_i received[i] * reference[i - lag], through one product
    // of spectra; negative lags wrap to the top of the array.
    std::vector<Complex> a(size), b(size);
    for (std::size_t i = 0; i < received.size(); ++i)
        a[i] = received[i];
    for (std::size_t i = 0; i < reference.size(); ++i)
        b[i] = reference[i];
    fft(a, false);
    fft(b, false);
    for (std::size_t i = 0; i < size; ++i)
        a[i] *= std::conj(b[i]);
    fft(a, true);

    // The raw (energy-weighted) peak picks the lag, so a few matching samples at the edge of
    // a tiny overlap cannot win over the real alignment.
    double best = -1.0;
    const long limit = (long)maxLag;
    for (long lag = -limit; lag <= limit; ++lag)
    {
        if (overlapAt(lag, received.size(), reference.size()) < minOverlap)
            continue;
        const auto index = (std::size_t)((lag % (long)size + (long)size) % (long)size);
        const double value = a[index].real();
        if (!result.valid || value > best)
        {
            best = value;
            result.valid = true;
            result.lag = lag;
        }
    }
    if (!result.valid)
        return result;

    result.correlation = correlationAt(received, reference, result.lag);
    result.overlap = overlapAt(result.lag, received.size(), reference.size());
    return result;
}

ScaledAlignment alignWithTimeScale(const std::vector<float>& received,
                                   const std::vector<float>& reference, std::size_t maxLag)
{
    ScaledAlignment result;
    result.alignment = alignAndCorrelate(received, reference, maxLag);
    if (!result.alignment.valid)
        return result;

    const long anchor = result.alignment.lag;
    const long window = 12000;
    const long begin = std::max(0L, anchor);
    const long end = std::min((long)received.size(), (long)reference.size() + anchor);
    // Search each stretch within this distance of the whole signal's lag: 0.5 % of its length.
    const long radius = std::max(2400L, (end - begin) / 200);

    double totalEnergy = 0.0;
    for (long i = begin; i < end; ++i)
        totalEnergy += (double)received[(size_t)i] * received[(size_t)i];
    const double meanEnergy = end > begin ? totalEnergy / (double)(end - begin) : 0.0;

    // Weighted least squares of lag against position: lag = a + b * t.
    double sw = 0.0, st = 0.0, sl = 0.0, stt = 0.0, stl = 0.0, firstT = 0.0, lastT = 0.0;
    for (long i0 = begin; i0 + window <= end; i0 += window)
    {
        const std::vector<float> piece(received.begin() + i0, received.begin() + i0 + window);
        double energy = 0.0;
        for (const float x : piece)
            energy += (double)x * x;
        // Pauses carry no timing.
        if (energy / (double)window < 0.1 * meanEnergy)
            continue;

        const long r0 = std::max(0L, i0 - anchor - radius);
        const long r1 = std::min((long)reference.size(), i0 - anchor + window + radius);
        if (r1 - r0 < window / 2)
            continue;
        const std::vector<float> segment(reference.begin() + r0, reference.begin() + r1);
        const auto local =
            alignAndCorrelate(piece, segment, (std::size_t)(std::abs(i0 - r0 - anchor) + radius),
                              (std::size_t)window / 2);
        const long lag = i0 - r0 + local.lag;
        if (!local.valid || local.correlation < 0.5 || std::abs(lag - anchor) > radius)
            continue;

        const double t = (double)i0 + window / 2.0;
        if (result.windowsUsed++ == 0)
            firstT = t;
        lastT = t;
        sw += energy;
        st += energy * t;
        sl += energy * (double)lag;
        stt += energy * t * t;
        stl += energy * t * (double)lag;
    }
    const double denominator = sw * stt - st * st;
    // Three stretches a second apart at least, or the slope means nothing.
    if (result.windowsUsed < 3 || lastT - firstT < 48000.0 || denominator <= 0.0)
        return result;
    const double slope = (sw * stl - st * sl) / denominator;
    if (std::abs(slope) < 1e-6 || std::abs(slope) > 0.01)
        return result;

    // received(t) ~ reference((1 - slope) * t - a): play the reference 1 / (1 - slope) longer.
    // Integer lags over a few seconds leave the slope a few parts in 10^5 off, which still
    // costs phase at the ends; a small search around it settles that.
    // Stretching keeps the reference's start in place, so the lag found at the estimate
    // moves by a sample or two at most across the search.
    const double estimate = 1.0 / (1.0 - slope);
    const auto atEstimate = alignAndCorrelate(
        received, resample(reference.data(), reference.size(), 1.0, estimate), maxLag);
    if (!atEstimate.valid)
        return result;
    for (int step = -5; step <= 5; ++step)
    {
        const double scale = estimate + step * 1.0e-5;
        const auto stretched = resample(reference.data(), reference.size(), 1.0, scale);
        for (long lag = atEstimate.lag - 8; lag <= atEstimate.lag + 8; ++lag)
        {
            const double correlation = correlationAt(received, stretched, lag);
            if (correlation > result.alignment.correlation)
            {
                result.alignment = {true, lag, correlation,
                                    overlapAt(lag, received.size(), stretched.size())};
                result.timeScale = scale;
            }
        }
    }
    return result;
}

} // namespace tessarin::ombrant::tools
