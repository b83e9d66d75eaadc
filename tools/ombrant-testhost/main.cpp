// A reference intercom host for trying the plug-in without an intercom system: announces
// itself by DNS-SD, offers channels, answers selections, pings, and records what it hears.
#include "tools/common/AudioTools.h"
#include "tools/common/Correlation.h"
#include "tools/ombrant-testhost/ChannelCatalog.h"
#include "tools/ombrant-testhost/HostOptions.h"
#include "tools/ombrant-testhost/HostServer.h"
#include "tools/ombrant-testhost/HostSummary.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <utility>

using namespace tessarin::ombrant;
using namespace tessarin::ombrant::testhost;

namespace
{
// Signals reach the poll loop through a pipe.
int signalPipe[2] = {-1, -1};

// Only async-signal-safe work happens here: one byte holding the signal number goes down the pipe,
// and errno is restored for the interrupted code. Because the pipe is non-blocking, a full pipe
// drops the byte instead of blocking inside the handler.
void onSignal(int signal)
{
    const auto saved = errno;
    const auto byte = (char)signal;
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
    errno = saved;
}

// The end of the pipe SIGINT and SIGTERM write their number to, or -1. A peer gone mid-send
// shows as a failed send rather than SIGPIPE.
int catchStopSignals()
{
    if (::pipe2(signalPipe, O_NONBLOCK | O_CLOEXEC) != 0)
        return -1;
    // Zero-initialised, so sa_flags is 0 and SA_RESTART is not set.
    struct sigaction action
    {
    };
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    return signalPipe[0];
}

HostServer::Settings serverSettings(const HostOptions& options)
{
    HostServer::Settings settings;
    settings.name = options.name;
    settings.port = options.port;
    // The interval is given in seconds and converted here: 2.5 becomes 2500 ms.
    settings.pingIntervalMs = options.pingIntervalS * 1000.0;
    // Zero or a negative value leaves stopAfterMs at its default.
    if (options.seconds > 0.0)
        settings.stopAfterMs = options.seconds * 1000.0;
    settings.outDir = juce::File::getCurrentWorkingDirectory().getChildFile(options.outDir);
    settings.verbose = options.verbose;
    return settings;
}

bool loadCatalog(const juce::String& path, ChannelCatalog& catalog)
{
    // The default is in place before any file is read, so an empty path simply keeps it.
    catalog = ChannelCatalog::makeDefault();
    if (path.isEmpty())
        return true;
    juce::String error;
    const auto file = juce::File::getCurrentWorkingDirectory().getChildFile(path);
    // A file that does not exist leaves error empty, which prints as "cannot read".
    if (file.existsAsFile() && ChannelCatalog::fromJson(file.loadFileAsString(), catalog, error))
        return true;
    std::fprintf(stderr, "ombrant-testhost: %s: %s\n", file.getFullPathName().toRawUTF8(),
                 error.isEmpty() ? "cannot read" : error.toRawUTF8());
    return false;
}

void compareWithReference(std::vector<ConnectionReport>& reports, const HostOptions& options)
{
    // Bounded so that an hour-long session ends in a moment: the first minute of the
    // reference, and of each recording only the part that can line up with it.
    constexpr double maxReferenceS = 60.0;
    tools::Clip clip;
    juce::String error;
    if (!tools::readAudioFile(
            juce::File::getCurrentWorkingDirectory().getChildFile(options.reference), clip, error,
            maxReferenceS))
    {
        std::fprintf(stderr, "ombrant-testhost: reference: %s\n", error.toRawUTF8());
        return;
    }
    // The reference is mixed to mono and resampled to 48 kHz so it matches the recordings sample
    // for sample.
    const auto mono = tools::mixToMono(clip.audio);
    const auto reference =
        tools::resample(mono.data(), mono.size(), clip.sampleRate, ReceivedAudio::sampleRate);
    // A 60 s reference with maxLagS 2 reads at most 62 s of each recording.
    const double maxReceivedS =
        (double)reference.size() / ReceivedAudio::sampleRate + options.maxLagS;
    for (auto& report : reports)
    {
        tools::Clip received;
        // Connections without a file, with no samples, or whose file fails to read get no
        // alignment. That leaves null in the JSON, and the read error is not printed.
        if (report.wavPath.isEmpty() || report.audio.samplesWritten == 0 ||
            !tools::readAudioFile(juce::File(report.wavPath), received, error, maxReceivedS))
            continue;
        // The maximum lag is given in 48 kHz samples: 0.5 s is 24000.
        report.alignment =
            tools::alignWithTimeScale(tools::mixToMono(received.audio), reference,
                                      (std::size_t)(options.maxLagS * ReceivedAudio::sampleRate));
    }
}

// The few lines a person reads first; the JSON above has everything.
void printDigest(const juce::var& summary, const std::vector<ConnectionReport>& reports)
{
    // Values are read back from the var that makeSummary built, so these keys must match the ones
    // it sets.
    const auto& totals = summary["totals"];
    const auto selected = summary["selectedChannel"];
    std::fprintf(stderr,
                 "ombrant-testhost: summary: %d connection(s), %lld frame(s), %lld sequence "
                 "gap(s), %lld duplicate(s), %lld out of order, %d pong(s), selected channel %s\n",
                 (int)summary["connections"], (long long)(juce::int64)totals["frames"],
                 (long long)(juce::int64)totals["sequenceGaps"],
                 (long long)(juce::int64)totals["duplicateFrames"],
                 (long long)(juce::int64)totals["outOfOrderFrames"], (int)totals["pongs"],
                 selected.isVoid() ? "none" : ("\"" + selected.toString() + "\"").toRawUTF8());
    for (const auto& report : reports)
    {
        if (report.alignment.has_value() && report.alignment->alignment.valid)
        {
            const auto& a = *report.alignment;
            // A lag of -2400 samples is -50 ms and prints as "starts 50.0 ms into it". A positive
            // lag prints as running behind.
            const double lagMs = 1000.0 * (double)a.alignment.lag / ReceivedAudio::sampleRate;
            std::fprintf(stderr,
                         "ombrant-testhost: connection %d: correlation with the reference %.4f "
                         "(the received audio %s %.1f ms %s; time scale %.6f)\n",
                         report.session.id, a.alignment.correlation,
                         lagMs >= 0.0 ? "runs" : "starts", std::abs(lagMs),
                         lagMs >= 0.0 ? "behind it" : "into it", a.timeScale);
        }
        if (report.wavPath.isNotEmpty())
            std::fprintf(stderr, "ombrant-testhost: connection %d: received audio in %s\n",
                         report.session.id, report.wavPath.toRawUTF8());
    }
}

// The JSON on stdout (and in --summary), then the digest on stderr.
void report(RunInfo run, std::vector<ConnectionReport>& connections, const HostOptions& options)
{
    // run is taken by value, so setting the reference path here changes only this copy.
    run.referencePath = options.reference;
    // The comparison must finish before makeSummary so that each connection's correlation appears
    // in the JSON.
    if (options.reference.isNotEmpty())
        compareWithReference(connections, options);
    const auto summaryObject = makeSummary(run, connections);
    // Multi-line JSON, with doubles limited to 6 decimal places.
    const auto summary = juce::JSON::toString(summaryObject, false, 6);
    std::printf("%s\n", summary.toRawUTF8());
    // Flushed before the digest goes to stderr, so the two stay in order when both reach one
    // terminal.
    std::fflush(stdout);
    if (options.summaryFile.isNotEmpty())
        juce::File::getCurrentWorkingDirectory()
            .getChildFile(options.summaryFile)
            .replaceWithText(summary + "\n");
    printDigest(summaryObject, connections);
}
} // namespace

// The order of startup steps matters: options, settings, catalog, output directory, signal pipe,
// then the server. The report is produced for every run that reached the server loop, and the exit
// code comes from that run.
int main(int argc, char** argv)
{
    juce::StringArray arguments;
    for (int i = 1; i < argc; ++i)
        arguments.add(juce::String::fromUTF8(argv[i]));
    HostOptions options;
    juce::String problem;
    // On failure, the specific problem is printed if there is one, then always the usage text, and
    // the program exits with the usage code.
    if (!parseHostOptions(arguments, options, problem))
    {
        if (problem.isNotEmpty())
            std::fprintf(stderr, "ombrant-testhost: %s\n", problem.toRawUTF8());
        std::fputs(hostUsage(), stderr);
        return exitUsage;
    }
    const auto settings = serverSettings(options);
    ChannelCatalog catalog;
    if (!loadCatalog(options.channelsFile, catalog))
        return exitUsage;
    // The program stops here when the output directory cannot be created.
    if (!settings.outDir.createDirectory())
    {
        std::fprintf(stderr, "ombrant-testhost: cannot create %s\n",
                     settings.outDir.getFullPathName().toRawUTF8());
        return exitFailure;
    }
    // Signals are caught before the server starts, so a stop request during the run reaches the
    // poll loop through stopFd.
    const int stopFd = catchStopSignals();
    if (stopFd < 0)
        return exitFailure;

    HostServer server(settings, std::move(catalog));
    // A non-zero result from start is returned directly as the exit code, and no report is made.
    if (const int failure = server.start(); failure != 0)
        return failure;
    auto outcome = server.run(stopFd);
    // The report is produced whether the run ended by signal, time limit or error.
    report(outcome.run, outcome.connections, options);
    return outcome.exitCode;
}
