/*
 * Folds a series of values in one at a time, keeping only the count, running mean, sum of squared
 * deviations and extremes, from which the getters derive their results.
 */
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace tessarin::ombrant::tools
{

// Count, mean, spread and extremes of a series, kept in constant space (Welford's method).
class RunningStats
{
public:
    void add(double value)
    {
        ++n;
        const double delta = value - runningMean;
        runningMean += delta / (double)n;
        m2 += delta * (value - runningMean);
        // The first value seeds both extremes, so the initial zeros never count as data.
        lowest = n == 1 ? value : std::min(lowest, value);
        highest = n == 1 ? value : std::max(highest, value);
    }

    std::uint64_t count() const { return n; }
    double mean() const { return runningMean; }
    double stddev() const { return n > 1 ? std::sqrt(m2 / (double)(n - 1)) : 0.0; }
    double min() const { return lowest; }
    double max() const { return highest; }

private:
    std::uint64_t n = 0;
    double runningMean = 0.0;
    double m2 = 0.0;
    double lowest = 0.0;
    double highest = 0.0;
};

} // namespace tessarin::ombrant::tools
