/*
 * Holds the scale bench's settings with their defaults, its usage text, and the parsing that fills
 * them from the arguments. parseScaleOptions gives parseCommandLine a table of option names, each
 * with either a flag action or a value setter. It accepts the result only if every setting is in
 * range. --instances goes through parseInstanceList, and an empty list from it fails that range
 * check.
 */
#pragma once

#include "tools/common/CommandLine.h"

#include <juce_core/juce_core.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace tessarin::ombrant::bench
{

struct ScaleOptions
{
    std::vector<int> instances{1, 16, 64};
    double seconds = 10.0;
    double rate = 48000.0;
    int block = 512;
    int audioThreads = 1;
    int reserveFds = 0;
    bool pinAudio = false;
    std::string markdownPath;
};

inline const char* scaleUsage()
{
    return "usage: ombrant-scale [--instances 1,16,64] [--seconds 10] [--rate 48000]\n"
           "                     [--block 512] [--audio-threads 1] [--reserve-fds N]\n"
           "                     [--pin-audio] [--markdown FILE]\n"
           "  --reserve-fds N   hold N descriptors open first, as a busy DAW does, so\n"
           "                    the instances' descriptors get high numbers\n"
           "  --pin-audio       audio thread j on CPU j, all other threads on the CPUs\n"
           "                    left over\n";
}

// "1,16,64": counts of one or more; empty when the text is anything else.
inline std::vector<int> parseInstanceList(const char* text)
{
    // Tracing "1,16,64": strtol reads 1 and stops at the comma, p moves past it, and so on to {1,
    // 16, 64}. "1,,2", "4x", "0" or "-3" give an empty list, while a trailing comma as in "1,"
    // still gives {1}.
    std::vector<int> values;
    for (const char* p = text; *p != '\0';)
    {
        char* end = nullptr;
        const long value = std::strtol(p, &end, 10);
        if (end == p || value < 1)
            return {};
        values.push_back((int)value);
        p = *end == ',' ? end + 1 : end;
        if (*end != ',' && *end != '\0')
            return {};
    }
    return values;
}

// The arguments after the program's name, each as the shell passed it; `--option value` or
// `--option=value`. False for anything it cannot run with, --help included: the caller then
// prints the usage.
inline bool parseScaleOptions(const juce::StringArray& arguments, ScaleOptions& options)
{
    // The C library's conversions, which the bench scripts' values were written for.
    const auto number = [](const juce::String& v) { return std::atof(v.toRawUTF8()); };
    const auto count = [](const juce::String& v) { return std::atoi(v.toRawUTF8()); };
    // Flag entries take a callback with no argument; the others receive the option's value text.
    const std::vector<CommandLineOption> table{
        {"--pin-audio", [&] { options.pinAudio = true; }, {}},
        {"--instances",
         {},
         [&](const juce::String& v) { options.instances = parseInstanceList(v.toRawUTF8()); }},
        {"--seconds", {}, [&](const juce::String& v) { options.seconds = number(v); }},
        {"--rate", {}, [&](const juce::String& v) { options.rate = number(v); }},
        {"--block", {}, [&](const juce::String& v) { options.block = count(v); }},
        {"--audio-threads", {}, [&](const juce::String& v) { options.audioThreads = count(v); }},
        {"--reserve-fds", {}, [&](const juce::String& v) { options.reserveFds = count(v); }},
        {"--markdown", {}, [&](const juce::String& v) { options.markdownPath = v.toStdString(); }}};
    juce::String problem;
    if (!parseCommandLine(arguments, table, problem))
        return false;
    // Text the C conversions cannot read becomes 0, so a bad --seconds or --block fails here,
    // while "--reserve-fds abc" passes as 0 descriptors.
    return !options.instances.empty() && options.seconds > 0.0 && options.rate >= 8000.0 &&
           options.block >= 1 && options.block <= 8192 && options.audioThreads >= 1 &&
           options.reserveFds >= 0;
}

} // namespace tessarin::ombrant::bench
