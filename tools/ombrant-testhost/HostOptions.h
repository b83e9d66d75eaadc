#pragma once

#include <juce_core/juce_core.h>

namespace tessarin::ombrant::testhost
{

// The exit code of a command line the host cannot start with.
constexpr int exitUsage = 2;

struct HostOptions
{
    juce::String name = "Ombrant Test Host";
    int port = 0;
    juce::String channelsFile;
    double pingIntervalS = 1.0;
    double seconds = 0.0;
    juce::String outDir = ".";
    juce::String reference;
    double maxLagS = 10.0;
    juce::String summaryFile;
    bool verbose = false;
};

// The arguments after the program's name, each as the shell passed it. Takes `--option value`
// and `--option=value`. False when the host must not start: `problem` then says why, or is
// empty for --help, and the caller prints the usage.
bool parseHostOptions(const juce::StringArray& arguments, HostOptions& options,
                      juce::String& problem);

const char* hostUsage();

} // namespace tessarin::ombrant::testhost
