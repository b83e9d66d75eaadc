#pragma once

#include <cstddef>
#include <vector>

namespace tessarin::ombrant::tools
{

struct Alignment
{
    bool valid = false;
    // received[i] lines up with reference[i - lag]: a positive lag means the received audio
    // runs late, as it does behind a codec's look-ahead or a late connection.
    long lag = 0;
    // Normalised correlation over the samples both signals cover at that lag.
    double correlation = 0.0;
    std::size_t overlap = 0;
};

// Finds the lag within +-maxLag at which the two signals agree best and reports how well
// they agree there. Overlaps shorter than minOverlap samples are not considered.
Alignment alignAndCorrelate(const std::vector<float>& received, const std::vector<float>& reference,
                            std::size_t maxLag, std::size_t minOverlap = 4800);

struct ScaledAlignment
{
    Alignment alignment; // against the reference stretched by timeScale
    // Length of the received audio over the length of the same passage in the reference:
    // above 1 when the sender makes slightly more samples than its rate says.
    double timeScale = 1.0;
    int windowsUsed = 0; // stretches of audio whose local lag went into the estimate
};

// Like alignAndCorrelate, but first measures a steady difference in speed between the two
// signals from the lags of short stretches along them, and stretches the reference to match
// before the final measurement. A plain lag cannot align a signal that drifts: after a few
// seconds at 0.1 % the two are out of phase through most of the speech band.
ScaledAlignment alignWithTimeScale(const std::vector<float>& received,
                                   const std::vector<float>& reference, std::size_t maxLag);

} // namespace tessarin::ombrant::tools
