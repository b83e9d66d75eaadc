/*
 * Holds the runner's settings with their defaults and fills them from the command line:
 * parseRunOptions hands a table of flag and value handlers to parseCommandLine, then rejects
 * settings outside the accepted ranges. runUsage is the text the caller prints whenever parsing
 * fails.
 */
#pragma once

#include "tools/common/CommandLine.h"

#include <juce_core/juce_core.h>

#include <vector>

namespace tessarin::ombrant::runner
{

// The exit code of a command line the runner cannot start with.
constexpr int exitUsage = 2;

// Settings of one run; the defaults here are what parseRunOptions keeps for any option not given.
struct RunOptions
{
    // Empty selects the default bundle under the home directory.
    juce::String plugin;
    juce::String host;
    juce::String channel;
    // Cleared only by --no-transmit.
    bool transmit = true;
    juce::String input;
    double rate = 48000.0;
    int block = 512;
    double leadInS = 1.5;
    double tailS = 0.5;
    bool editor = false;
    bool verbose = false;
    juce::String reportFile;
};

inline const char* runUsage()
{
    return "usage: ombrant-run --host NAME --input WAV [options]\n"
           "  --plugin PATH      the VST3 bundle (default ~/.vst3/Tessarin Ombrant.vst3)\n"
           "  --host NAME        intercom host to restore, by its DNS-SD service name\n"
           "  --channel ID       channel to restore (default none)\n"
           "  --no-transmit      restore Transmit off\n"
           "  --input FILE       audio file to play (WAV or AIFF)\n"
           "  --rate HZ          sample rate of the stream (default 48000)\n"
           "  --block N          block size in samples (default 512)\n"
           "  --lead-in S        silence before the file, time to connect (default 1.5)\n"
           "  --tail S           silence after the file, time to send (default 0.5)\n"
           "  --editor           show the plug-in's window (needs a display)\n"
           "  --report FILE      also write the JSON report there\n"
           "  --verbose          progress once a second on stderr\n";
}

// The arguments after the program's name, each as the shell passed it. Takes `--option value`
// and `--option=value`. False when the runner must not start: `problem` then says why, or is
// empty for --help, and the caller prints the usage.
inline bool parseRunOptions(const juce::StringArray& arguments, RunOptions& options,
                            juce::String& problem)
{
    // Each entry names an option, then gives a no-argument action or a value handler; the lambdas
    // capture options by reference, so they write straight into the caller's struct while parsing.
    const std::vector<CommandLineOption> table{
        {"--no-transmit", [&] { options.transmit = false; }, {}},
        {"--editor", [&] { options.editor = true; }, {}},
        {"--verbose", [&] { options.verbose = true; }, {}},
        {"--plugin", {}, [&](const juce::String& v) { options.plugin = v; }},
        {"--host", {}, [&](const juce::String& v) { options.host = v; }},
        {"--channel", {}, [&](const juce::String& v) { options.channel = v; }},
        {"--input", {}, [&](const juce::String& v) { options.input = v; }},
        {"--rate", {}, [&](const juce::String& v) { options.rate = v.getDoubleValue(); }},
        {"--block", {}, [&](const juce::String& v) { options.block = v.getIntValue(); }},
        {"--lead-in", {}, [&](const juce::String& v) { options.leadInS = v.getDoubleValue(); }},
        {"--tail", {}, [&](const juce::String& v) { options.tailS = v.getDoubleValue(); }},
        {"--report", {}, [&](const juce::String& v) { options.reportFile = v; }}};
    if (!parseCommandLine(arguments, table, problem))
        return false;
    // Input is the one required option; the range check also catches bad numbers, e.g. --block=0
    // or --rate=4000.
    if (options.input.isEmpty() || options.rate < 8000.0 || options.rate > 384000.0 ||
        options.block < 1 || options.block > 65536 || options.leadInS < 0.0 || options.tailS < 0.0)
    {
        problem = "--input is required; rate, block and times must be in range";
        return false;
    }
    return true;
}

} // namespace tessarin::ombrant::runner
