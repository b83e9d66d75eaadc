/*
 * Turns the host's command-line words into a HostOptions and supplies the usage text the caller
 * prints when parsing fails. Parsing is handed to the shared command-line parser with a table of
 * callbacks that write straight into `options`. A range check then runs over the filled-in result,
 * so fields keep their struct defaults for any option not given.
 */
#include "tools/ombrant-testhost/HostOptions.h"

#include "tools/common/CommandLine.h"

#include <vector>

namespace tessarin::ombrant::testhost
{

bool parseHostOptions(const juce::StringArray& arguments, HostOptions& options,
                      juce::String& problem)
{
    // Each entry names an option and gives either a callback without an argument (only --verbose)
    // or one that receives the option's value text; the lambdas capture `options` by reference, so
    // the parser fills it in place.
    const std::vector<CommandLineOption> table{
        {"--verbose", [&] { options.verbose = true; }, {}},
        {"--name", {}, [&](const juce::String& v) { options.name = v; }},
        {"--port", {}, [&](const juce::String& v) { options.port = v.getIntValue(); }},
        {"--channels", {}, [&](const juce::String& v) { options.channelsFile = v; }},
        {"--ping-interval",
         {},
         [&](const juce::String& v) { options.pingIntervalS = v.getDoubleValue(); }},
        {"--seconds", {}, [&](const juce::String& v) { options.seconds = v.getDoubleValue(); }},
        {"--out-dir", {}, [&](const juce::String& v) { options.outDir = v; }},
        {"--reference", {}, [&](const juce::String& v) { options.reference = v; }},
        {"--max-lag", {}, [&](const juce::String& v) { options.maxLagS = v.getDoubleValue(); }},
        {"--summary", {}, [&](const juce::String& v) { options.summaryFile = v; }}};
    // When the parser fails, `problem` and the return value come from it unchanged, and no range
    // check runs.
    if (!parseCommandLine(arguments, table, problem))
        return false;
    // Checked after parsing, so defaults are covered too. Non-numeric text converts to 0 through
    // JUCE's getIntValue and getDoubleValue, so "--port abc" passes as port 0 (any free port)
    // rather than failing here. Port 0 and --seconds 0 are allowed because the usage text gives
    // them meanings of their own.
    if (options.name.isEmpty() || options.port < 0 || options.port > 65535 ||
        options.pingIntervalS < 0.0 || options.seconds < 0.0 || options.maxLagS < 0.0)
    {
        problem = "an option is out of range";
        return false;
    }
    return true;
}

const char* hostUsage()
{
    return "usage: ombrant-testhost [options]\n"
           "  --name NAME            DNS-SD service name (default \"Ombrant Test Host\")\n"
           "  --port N               TCP port, 0 for any free one (default 0)\n"
           "  --channels FILE        channel list JSON ({\"channels\": [...]} or [...])\n"
           "  --ping-interval S      seconds between Pings, 0 for none (default 1)\n"
           "  --seconds N            stop after N seconds (default: at SIGINT/SIGTERM)\n"
           "  --out-dir DIR          where the received WAV files go (default .)\n"
           "  --reference WAV        correlate the received audio with it (first 60 s)\n"
           "  --max-lag S            alignment search window, seconds (default 10)\n"
           "  --summary FILE         also write the JSON summary there\n"
           "  --verbose              one line per event on stderr\n";
}

} // namespace tessarin::ombrant::testhost
