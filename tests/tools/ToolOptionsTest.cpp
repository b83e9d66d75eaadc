// The command lines of the reference host, the runner and the scale tool, as the scripts and the
// end-to-end test write them.
#include "bench/ombrant-scale/ScaleOptions.h"
#include "tools/ombrant-run/RunOptions.h"
#include "tools/ombrant-testhost/HostOptions.h"

#include <gtest/gtest.h>

using tessarin::ombrant::bench::parseInstanceList;
using tessarin::ombrant::bench::parseScaleOptions;
using tessarin::ombrant::bench::ScaleOptions;
using tessarin::ombrant::runner::parseRunOptions;
using tessarin::ombrant::runner::RunOptions;
using tessarin::ombrant::testhost::HostOptions;
using tessarin::ombrant::testhost::parseHostOptions;

namespace
{
// One rejected command line with the exact problem text the parser must leave behind.
struct Rejection
{
    juce::StringArray arguments;
    const char* problem; // empty for --help: the usage alone
};
} // namespace

// The spaced form puts the flag --verbose between valued options, showing that a flag never
// consumes the argument after it.
TEST(HostOptions, TakesTheScriptsOptionsWithOrWithoutAnEqualsSign)
{
    const juce::StringArray spaced{
        "--name",    "Stage Left", "--out-dir",  "/tmp/rx",         "--reference",
        "clip.wav",  "--summary",  "host.json",  "--ping-interval", "0.5",
        "--verbose", "--port",     "5004",       "--seconds",       "12.5",
        "--max-lag", "3",          "--channels", "ch.json"};
    const juce::StringArray joined{
        "--name=Stage Left",   "--out-dir=/tmp/rx", "--reference=clip.wav", "--summary=host.json",
        "--ping-interval=0.5", "--verbose",         "--port=5004",          "--seconds=12.5",
        "--max-lag=3",         "--channels=ch.json"};
    for (const auto& arguments : {spaced, joined})
    {
        SCOPED_TRACE(arguments.joinIntoString(" "));
        HostOptions o;
        // Seeded so the check below proves that a successful parse clears the problem rather than
        // leaving it untouched.
        juce::String problem = "stale";
        ASSERT_TRUE(parseHostOptions(arguments, o, problem)) << problem;
        EXPECT_TRUE(problem.isEmpty());
        EXPECT_EQ(o.name, "Stage Left");
        EXPECT_EQ(o.outDir, "/tmp/rx");
        EXPECT_EQ(o.reference, "clip.wav");
        EXPECT_EQ(o.summaryFile, "host.json");
        EXPECT_DOUBLE_EQ(o.pingIntervalS, 0.5);
        EXPECT_TRUE(o.verbose);
        EXPECT_EQ(o.port, 5004);
        EXPECT_DOUBLE_EQ(o.seconds, 12.5);
        EXPECT_DOUBLE_EQ(o.maxLagS, 3.0);
        EXPECT_EQ(o.channelsFile, "ch.json");
    }
}

// "-h" is consumed as the name and not taken as a help request, an empty summary file is accepted,
// the spaces in " rx " are kept, and a repeated --port overwrites the earlier one.
TEST(HostOptions, AValueIsTakenAsGivenEvenWhenItLooksLikeAnOption)
{
    HostOptions o;
    juce::String problem;
    ASSERT_TRUE(parseHostOptions(
        {"--name", "-h", "--summary", "", "--out-dir", " rx ", "--port", "7", "--port", "8"}, o,
        problem))
        << problem;
    EXPECT_EQ(o.name, "-h");
    EXPECT_EQ(o.summaryFile, "");
    EXPECT_EQ(o.outDir, " rx ");
    EXPECT_EQ(o.port, 8) << "the last one counts";
    // No --verbose appears, so the default off survives.
    EXPECT_FALSE(o.verbose);
}

// --verbose=yes is unknown because a flag only matches its exact text; a bare positional argument
// is refused; 65536, -1, an empty name and negative times fall outside the accepted values; --help
// after a valid flag still stops the parse with an empty reason.
TEST(HostOptions, RejectsWithTheReason)
{
    const Rejection cases[] = {
        {{"--bogus"}, "unknown option --bogus"},
        {{"--verbose=yes"}, "unknown option --verbose=yes"},
        {{"--name", "x", "stray"}, "unknown option stray"},
        {{"--port"}, "--port needs a value"},
        {{"--port", "65536"}, "an option is out of range"},
        {{"--port=-1"}, "an option is out of range"},
        {{"--name="}, "an option is out of range"},
        {{"--ping-interval", "-0.5"}, "an option is out of range"},
        {{"--seconds", "-1"}, "an option is out of range"},
        {{"--max-lag", "-1"}, "an option is out of range"},
        {{"--verbose", "--help"}, ""},
        {{"-h"}, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.arguments.joinIntoString(" "));
        HostOptions o;
        // Each case starts from "stale", so every rejection, help included, must overwrite the
        // problem.
        juce::String problem = "stale";
        EXPECT_FALSE(parseHostOptions(c.arguments, o, problem));
        EXPECT_EQ(problem, c.problem);
    }
}

// The runner's flag --no-transmit clears transmit, and a tail written as 0.750000, as the scripts
// print it, reads as 0.75.
TEST(RunOptions, TakesTheScriptsOptionsWithOrWithoutAnEqualsSign)
{
    const juce::StringArray spaced{
        "--plugin",      "b.vst3",   "--host",   "Stage Left", "--channel", "stage",
        "--input",       "c.wav",    "--rate",   "44100",      "--block",   "256",
        "--lead-in",     "2",        "--tail",   "0.750000",   "--report",  "r.json",
        "--no-transmit", "--editor", "--verbose"};
    const juce::StringArray joined{"--plugin=b.vst3", "--host=Stage Left", "--channel=stage",
                                   "--input=c.wav",   "--rate=44100",      "--block=256",
                                   "--lead-in=2",     "--tail=0.750000",   "--report=r.json",
                                   "--no-transmit",   "--editor",          "--verbose"};
    for (const auto& arguments : {spaced, joined})
    {
        SCOPED_TRACE(arguments.joinIntoString(" "));
        RunOptions o;
        juce::String problem;
        ASSERT_TRUE(parseRunOptions(arguments, o, problem)) << problem;
        EXPECT_EQ(o.plugin, "b.vst3");
        EXPECT_EQ(o.host, "Stage Left");
        EXPECT_EQ(o.channel, "stage");
        EXPECT_EQ(o.input, "c.wav");
        EXPECT_DOUBLE_EQ(o.rate, 44100.0);
        EXPECT_EQ(o.block, 256);
        EXPECT_DOUBLE_EQ(o.leadInS, 2.0);
        EXPECT_DOUBLE_EQ(o.tailS, 0.75);
        EXPECT_EQ(o.reportFile, "r.json");
        EXPECT_FALSE(o.transmit);
        EXPECT_TRUE(o.editor);
        EXPECT_TRUE(o.verbose);
    }

    // An empty channel restores none; it must not swallow the option after it.
    RunOptions o;
    juce::String problem;
    ASSERT_TRUE(parseRunOptions({"--channel", "", "--input", "c.wav"}, o, problem)) << problem;
    EXPECT_EQ(o.channel, "");
    EXPECT_EQ(o.input, "c.wav");
    // Without --no-transmit or --editor, transmit stays on and the editor off.
    EXPECT_TRUE(o.transmit);
    EXPECT_FALSE(o.editor);
}

TEST(RunOptions, RejectsWithTheReason)
{
    // A missing --input and every range failure share this one message, so these cases show which
    // inputs are refused but not which check refused them.
    const char* range = "--input is required; rate, block and times must be in range";
    // Rates 7999 and 384001, blocks 0 and 65537 and negative tail or lead-in are just outside what
    // the runner accepts; --transmit is unknown because only its negative form exists, and
    // --editor=1 because a flag takes no value.
    const Rejection cases[] = {
        {{}, range},
        {{"--host", "h"}, range},
        {{"--input", "c.wav", "--rate", "7999"}, range},
        {{"--input", "c.wav", "--rate", "384001"}, range},
        {{"--input", "c.wav", "--block", "0"}, range},
        {{"--input", "c.wav", "--block=65537"}, range},
        {{"--input", "c.wav", "--tail", "-0.1"}, range},
        {{"--input", "c.wav", "--lead-in", "-1"}, range},
        {{"--input", "c.wav", "--transmit"}, "unknown option --transmit"},
        {{"--input", "c.wav", "--editor=1"}, "unknown option --editor=1"},
        {{"--input", "c.wav", "--report"}, "--report needs a value"},
        {{"--input", "c.wav", "--help"}, ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.arguments.joinIntoString(" "));
        RunOptions o;
        juce::String problem = "stale";
        EXPECT_FALSE(parseRunOptions(c.arguments, o, problem));
        EXPECT_EQ(problem, c.problem);
    }
}

// The scale tool's --instances takes a comma-separated list of instance counts.
TEST(ScaleOptions, TakesTheBenchScriptsOptionsWithOrWithoutAnEqualsSign)
{
    const juce::StringArray spaced{
        "--instances", "16,64",      "--seconds",    "3.5",           "--audio-threads",
        "2",           "--markdown", "out/scale.md", "--pin-audio",   "--rate",
        "44100",       "--block",    "256",          "--reserve-fds", "900"};
    const juce::StringArray joined{
        "--instances=16,64", "--seconds=3.5", "--audio-threads=2", "--markdown=out/scale.md",
        "--pin-audio",       "--rate=44100",  "--block=256",       "--reserve-fds=900"};
    for (const auto& arguments : {spaced, joined})
    {
        SCOPED_TRACE(arguments.joinIntoString(" "));
        ScaleOptions o;
        // parseScaleOptions reports no reason, so only its result and the parsed fields are
        // checked.
        ASSERT_TRUE(parseScaleOptions(arguments, o));
        EXPECT_EQ(o.instances, (std::vector<int>{16, 64}));
        EXPECT_DOUBLE_EQ(o.seconds, 3.5);
        EXPECT_EQ(o.audioThreads, 2);
        EXPECT_EQ(o.markdownPath, "out/scale.md");
        EXPECT_TRUE(o.pinAudio);
        EXPECT_DOUBLE_EQ(o.rate, 44100.0);
        EXPECT_EQ(o.block, 256);
        EXPECT_EQ(o.reserveFds, 900);
    }
}

// Any bad item makes parseInstanceList return an empty list rather than the valid counts before
// it: a zero, a negative count, an empty item, trailing text, empty text or another separator.
TEST(ScaleOptions, InstanceListsAndRejections)
{
    const struct
    {
        const char* text;
        std::vector<int> counts;
    } lists[] = {{"1,16,64", {1, 16, 64}},
                 {"8", {8}},
                 {"0", {}},
                 {"4,-2", {}},
                 {"1,,2", {}},
                 {"2x", {}},
                 {"", {}},
                 {"3;4", {}}};
    for (const auto& l : lists)
        EXPECT_EQ(parseInstanceList(l.text), l.counts) << l.text;

    // Each line is refused on its own: zero counts, seconds, block or threads, a rate or block
    // just out of range, a negative descriptor reserve, a missing value, an unknown option, a help
    // request, or a value given to a flag.
    const juce::StringArray rejected[] = {
        {"--instances", "0"},
        {"--seconds", "0"},
        {"--rate", "7999"},
        {"--block", "8193"},
        {"--block", "0"},
        {"--audio-threads", "0"},
        {"--reserve-fds=-1"},
        {"--seconds"},
        {"--bogus", "1"},
        {"--help"},
        {"-h"},
        {"--pin-audio=1"},
    };
    for (const auto& arguments : rejected)
    {
        // Fresh options for each line, so an earlier case's values cannot affect the next.
        ScaleOptions o;
        EXPECT_FALSE(parseScaleOptions(arguments, o)) << arguments.joinIntoString(" ");
    }
}
