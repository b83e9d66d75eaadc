// Runs the benchmarks and ends with their figures as Markdown tables (also written to the file
// given by --markdown=FILE).
#include "bench/support/BenchRig.h"

#include <juce_events/juce_events.h>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

using namespace tessarin::ombrant;

namespace
{
using Run = benchmark::BenchmarkReporter::Run;

// Looks up a named counter the benchmark set on this run and returns 0.0 when it was never set. A
// missing figure therefore prints as 0 instead of failing, and the codec rows rely on this when
// they add frames_per_s and channels_per_s, since each run sets only one of the two.
double counter(const Run& run, const char* name)
{
    const auto found = run.counters.find(name);
    return found != run.counters.end() ? found->second.value : 0.0;
}

// "rate:48000/block:512" -> {"rate": "48000", "block": "512"}
std::map<std::string, std::string> argsOf(const Run& run)
{
    std::map<std::string, std::string> args;
    std::stringstream parts(run.run_name.args);
    std::string part;
    // Splits the argument string on '/' and keeps only the parts that contain a colon, cutting
    // each at its first colon. A part with no colon is dropped, and a name given twice keeps its
    // last value.
    while (std::getline(parts, part, '/'))
        if (const auto colon = part.find(':'); colon != std::string::npos)
            args[part.substr(0, colon)] = part.substr(colon + 1);
    return args;
}

// Formats one double with a printf pattern, which must take exactly one double, for example "%.3f"
// of 1.23456 gives "1.235". Output longer than the 64-byte buffer is cut short.
std::string format(const char* pattern, double value)
{
    char text[64];
    std::snprintf(text, sizeof(text), pattern, value);
    return text;
}

// Extends the console reporter: runs still print live as ordinary console output, and in the
// meantime they are kept so that Finalize can turn them into Markdown tables.
class MarkdownSummary : public benchmark::ConsoleReporter
{
public:
    // Colour codes are used only when stdout is a terminal, so output piped to a file stays plain.
    explicit MarkdownSummary(std::string path)
        : benchmark::ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular),
          markdownPath(std::move(path))
    {
    }

    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        // Only per-iteration runs are kept, not the aggregates that repetitions add, so each of
        // the three latency repetitions gets its own row.
        for (const auto& run : runs)
            if (run.run_type == Run::RT_Iteration)
                collected.push_back(run);
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        // The tables follow the console output on stdout and are written to the path only when
        // --markdown= was given. An existing file at that path is overwritten.
        const auto text = tables();
        std::fputs(("\n" + text).c_str(), stdout);
        if (!markdownPath.empty())
            std::ofstream(markdownPath) << text;
    }

private:
    // Every header is built before any rows, so a section whose benchmark was filtered out or
    // skipped still prints its empty table. Rows follow the order the runs came in, and the
    // sections always appear in the fixed order of the final return.
    std::string tables() const
    {
        std::string process =
            "| rate (Hz) | block | processBlock (ms per s of audio) | opus_encode_float alone "
            "(ms per s) | rate conversion alone (ms per s) | ratio to both | worst call (µs) | "
            "worst opus_encode_float alone (µs) | mean call (µs) | frames | gaps |\n"
            "|---|---|---|---|---|---|---|---|---|---|---|\n";
        std::string contention = "| adversary | p50 (µs) | p99.9 (µs) | max (µs) | mean (µs) | "
                                 "calls | gaps |\n|---|---|---|---|---|---|---|\n";
        // Each holds the max_us of its contention run. The ratio line is added only when both have
        // a value above zero.
        double quietMax = 0.0, contendedMax = 0.0;
        std::string editor =
            "| channels listed | list changing before each tick | tick mean (µs) | "
            "p99 (µs) | max (µs) | ticks |\n|---|---|---|---|---|---|\n";
        std::string wake = "| worker | signal() median (µs) | p90 (µs) |\n|---|---|---|\n";
        std::string codec = "| frame codec | argument | MB/s | items/s |\n|---|---|---|---|\n";
        std::string latency =
            "| instances streaming | frames | to socket: median / p99 / max (ms) | goal: median ≤ "
            "1 "
            "ms, p99 ≤ 5 ms | to the receiver's read: median / p99 / max (ms) | gaps |\n"
            "|---|---|---|---|---|---|\n";
        for (const auto& run : collected)
        {
            const auto& name = run.run_name.function_name;
            auto args = argsOf(run);
            // A failed run's row goes to the latency or contention table by name. Any other
            // failure, including editor, wake and codec runs, lands in the processBlock table,
            // with the name and arguments in the first cell.
            if (run.error_occurred)
            {
                (name == "BM_QueueToReceive"           ? latency
                 : name == "BM_ProcessBlockContention" ? contention
                                                       : process) +=
                    "| " + name + " " + run.run_name.args + " | failed: " + run.error_message +
                    " |\n";
                continue;
            }
            if (name == "BM_ProcessBlockConnected")
                process += "| " + args["rate"] + " | " + args["block"] + " | " +
                           format("%.3f", counter(run, "plugin_ms_per_s")) + " | " +
                           format("%.3f", counter(run, "opus_ms_per_s")) + " | " +
                           format("%.3f", counter(run, "convert_ms_per_s")) + " | " +
                           format("%.3f", counter(run, "ratio")) + " | " +
                           format("%.0f", counter(run, "worst_call_us")) + " | " +
                           format("%.0f", counter(run, "opus_worst_us")) + " | " +
                           format("%.1f", counter(run, "mean_call_us")) + " | " +
                           format("%.0f", counter(run, "frames")) + " | " +
                           format("%.0f", counter(run, "gaps")) + " |\n";
            else if (name == "BM_ProcessBlockContention")
            {
                // If more than one run shares this setting, the last one's max overwrites the
                // earlier ones.
                const bool contended = args["contended"] == "1";
                (contended ? contendedMax : quietMax) = counter(run, "max_us");
                contention += std::string(contended ? "| editor, host list, worker" : "| none") +
                              " | " + format("%.1f", counter(run, "p50_us")) + " | " +
                              format("%.0f", counter(run, "p999_us")) + " | " +
                              format("%.0f", counter(run, "max_us")) + " | " +
                              format("%.1f", counter(run, "mean_us")) + " | " +
                              format("%.0f", counter(run, "calls")) + " | " +
                              format("%.0f", counter(run, "gaps")) + " |\n";
            }
            else if (name == "BM_EditorTick")
                editor += "| " + args["channels"] + " | " +
                          (args["changing"] == "1" ? "yes" : "no") + " | " +
                          format("%.1f", counter(run, "mean_us")) + " | " +
                          format("%.1f", counter(run, "p99_us")) + " | " +
                          format("%.1f", counter(run, "max_us")) + " | " +
                          format("%.0f", counter(run, "ticks")) + " |\n";
            else if (name == "BM_WakeSignal")
                wake += std::string(args["waiter"] == "1" ? "| asleep in poll on it"
                                                          : "| none waiting") +
                        " | " + format("%.2f", counter(run, "p50_us")) + " | " +
                        format("%.2f", counter(run, "p90_us")) + " |\n";
            else if (name == "BM_QueueToReceive")
            {
                // The goal needs both conditions: a median of 0.4 ms with a p99 of 6.0 ms reads
                // "NOT met".
                const bool met = counter(run, "p50_ms") <= 1.0 && counter(run, "p99_ms") <= 5.0;
                latency +=
                    "| " + args["instances"] + " | " + format("%.0f", counter(run, "frames")) +
                    " | " + format("%.3f", counter(run, "p50_ms")) + " / " +
                    format("%.3f", counter(run, "p99_ms")) + " / " +
                    format("%.3f", counter(run, "max_ms")) + " | " + (met ? "met" : "NOT met") +
                    " | " + format("%.3f", counter(run, "read_p50_ms")) + " / " +
                    format("%.3f", counter(run, "read_p99_ms")) + " / " +
                    format("%.3f", counter(run, "read_max_ms")) + " | " +
                    format("%.0f", counter(run, "gaps")) + " |\n";
            }
            else
            {
                // Any name not matched above counts as a codec run, and substr(3) drops the "BM_"
                // prefix, so BM_ExtractFrames shows as ExtractFrames. Bytes per second divided by
                // 1e6 gives MB/s, and the unit label reads "channels" only when channels_per_s is
                // set.
                const double items = counter(run, "frames_per_s") + counter(run, "channels_per_s");
                codec += "| " + name.substr(3) + " | " + run.run_name.args + " | " +
                         format("%.0f", counter(run, "bytes_per_second") / 1.0e6) + " | " +
                         format("%.3g", items) +
                         (counter(run, "channels_per_s") > 0 ? " channels" : " frames") + " |\n";
            }
        }
        // Example: a quiet max of 40 µs and a contended max of 58 µs gives 1.45, which is met; 70
        // µs gives 1.75, which is NOT met.
        if (quietMax > 0.0 && contendedMax > 0.0)
            contention +=
                "\nContended max over quiet max: " + format("%.2f", contendedMax / quietMax) +
                (contendedMax <= 1.5 * quietMax ? " (goal ≤ 1.5: met)\n"
                                                : " (goal ≤ 1.5: NOT met)\n");
        return "processBlock, Transmit on and connected, against the rate conversion and the codec "
               "alone:\n\n" +
               process + "\nprocessBlock under contention, 44.1 kHz in blocks of 128:\n\n" +
               contention + "\nAn open window's timer tick on the message thread:\n\n" + editor +
               "\nThe wake-up write queueAudioFrame makes for every frame:\n\n" + wake +
               "\nFrame codec:\n\n" + codec +
               "\nqueueAudioFrame to the frame entering the receiving loopback socket (kernel "
               "receive timestamp: the moment of the client's write) and to the receiver thread "
               "reading it:\n\n" +
               latency;
    }

    std::string markdownPath;
    std::vector<Run> collected;
};
} // namespace

// --markdown= is taken out before Google Benchmark sees the arguments, since the library would
// otherwise reject it as unrecognised. argv[0] is kept, and if the flag is given twice the last
// one wins.
int main(int argc, char** argv)
{
    std::string markdownPath;
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i)
    {
        // 11 is the length of "--markdown=", so the path is whatever follows the equals sign.
        if (std::strncmp(argv[i], "--markdown=", 11) == 0)
            markdownPath = argv[i] + 11;
        else
            args.push_back(argv[i]);
    }
    int count = (int)args.size();
    // Initialize consumes its own flags and lowers count, leaving only what it did not recognise.
    benchmark::Initialize(&count, args.data());
    // Any argument still left is unknown, so the program exits with 1 before running anything.
    if (benchmark::ReportUnrecognizedArguments(count, args.data()))
        return 1;

    // The main thread is the message thread, as in a DAW, and drives the audio as the audio
    // thread would: a real-time slot keeps other processes from landing in its timings.
    const juce::ScopedJuceInitialiser_GUI juceInit;
    // The run goes ahead either way; the result only picks which line is printed.
    const bool realtime = tessarin::ombrant::bench::makeThreadRealtime(10);
    std::printf("audio side runs %s\n", realtime ? "with real-time priority (SCHED_FIFO 10)"
                                                 : "at normal priority (no real-time slot)");

    // The reporter lives on the stack until after RunSpecifiedBenchmarks returns, so every run and
    // Finalize reach it.
    MarkdownSummary reporter(markdownPath);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
