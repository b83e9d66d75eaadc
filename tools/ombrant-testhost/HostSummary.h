#pragma once

#include "tools/common/Correlation.h"
#include "tools/ombrant-testhost/HostSession.h"

#include <juce_core/juce_core.h>

#include <optional>
#include <vector>

namespace tessarin::ombrant::testhost
{

// Everything known about one connection once it has ended.
struct ConnectionReport
{
    SessionStats session;
    AudioStats audio;
    juce::String wavPath;
    std::optional<tools::ScaledAlignment> alignment; // set when a reference was compared
};

struct RunInfo
{
    juce::String serviceName; // as registered, after any rename by the daemon
    int port = 0;
    double registeredMs = -1.0; // since the host started
    double endedMs = 0.0;
    juce::String stoppedBy;
    juce::String referencePath;
};

// The summary printed at exit. Times are seconds since the host started.
juce::var makeSummary(const RunInfo& run, const std::vector<ConnectionReport>& connections);

} // namespace tessarin::ombrant::testhost
