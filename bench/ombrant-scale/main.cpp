// Many plug-in instances in one process, streaming in real time to a loopback receiver the way a
// DAW runs them: one audio thread (or a few) calling every instance's processBlock per block,
// paced by the clock. Prints CPU, drops, latency and memory per instance count.
#include "bench/ombrant-scale/ScaleOptions.h"
#include "bench/support/BenchRig.h"
#include "tools/common/MonotonicClock.h"

#include <juce_events/juce_events.h>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <thread>

using namespace tessarin::ombrant::bench;
using tessarin::ombrant::sleepUntil;

namespace
{
// Audio thread j on CPU j, every other thread (workers, receiver) on the CPUs left over.
int cpuCount()
{
    // sysconf returns -1 when the count is unknown; the max turns that, or 0, into 1.
    return std::max(1, (int)::sysconf(_SC_NPROCESSORS_ONLN));
}

// Allows the calling thread on CPUs firstCpu to lastCpu inclusive; true when the kernel accepted
// the mask.
bool pinCurrentThread(int firstCpu, int lastCpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu = firstCpu; cpu <= lastCpu; ++cpu)
        CPU_SET(cpu, &set);
    return ::pthread_setaffinity_np(::pthread_self(), sizeof(set), &set) == 0;
}

// One run's figures for one instance count; when failure is set the run stopped early, and the
// table prints only the reason.
struct Result
{
    int instances = 0;
    bool realtime = false;
    double cpuPerInstancePct = 0.0;
    double audioCpuPerInstancePct = 0.0;
    double worstCallMs = 0.0;
    double worstWakeMs = 0.0;
    std::uint64_t lateBlocks = 0;
    std::uint64_t blocks = 0;
    std::uint64_t produced = 0;
    std::uint64_t received = 0;
    std::uint64_t gaps = 0;
    LatencySeries::Summary queueToSocket;
    LatencySeries::Summary queueToRead;
    LatencySeries::Summary entryToRead;
    double rssPerInstanceKiB = 0.0;
    double teardownMsPerInstance = 0.0;
    std::string failure;
};

// What one audio thread drives: a share of the instances, with the frames each has produced.
struct AudioShare
{
    // Indices into runOnce's rigs and produced, dealt round-robin over the shares.
    std::vector<int> members;
    // Longest single processBlock call; worstWakeNs is the furthest a block started behind its
    // scheduled time.
    std::int64_t worstCallNs = 0;
    std::int64_t worstWakeNs = 0;
    std::uint64_t lateBlocks = 0;
    std::uint64_t blocks = 0;
    double cpuSeconds = 0.0;
    // Whether makeThreadRealtime succeeded for this thread.
    bool realtime = false;
};

// Connects count instances to one loopback receiver and drives them from the audio threads for
// options.seconds on a fixed block schedule. It then gathers into one Result the CPU use,
// lateness, frame counts, latencies matched from per-frame timestamps, memory growth and teardown
// time.
Result runOnce(const ScaleOptions& options, int count)
{
    Result result;
    result.instances = count;

    // Arrivals are matched with the audio thread's times after the run: a frame may reach the
    // receiver before processBlock has even returned.
    std::mutex arrivalsMutex;
    // Filled from the receiver's callback while the audio threads run, hence the mutex; read again
    // under it after the run.
    std::vector<LoopbackReceiver::Arrival> arrivals;
    LoopbackReceiver receiver(
        [&](const LoopbackReceiver::Arrival& arrival)
        {
            std::lock_guard<std::mutex> lock(arrivalsMutex);
            arrivals.push_back(arrival);
        });
    if (!receiver.isListening())
    {
        result.failure = "no loopback listener";
        return result;
    }

    // Resident memory before any instance exists; the growth divided by count becomes the
    // per-instance figure.
    const auto rssBefore = residentBytes();
    std::vector<std::unique_ptr<StreamingProcessor>> rigs;
    for (int i = 0; i < count; ++i)
    {
        rigs.push_back(std::make_unique<StreamingProcessor>(options.rate, options.block));
        if (!rigs.back()->connect(receiver, i + 1))
        {
            result.failure = "instance " + std::to_string(i) + " did not connect";
            return result;
        }
    }

    // Four seconds of source; each instance starts at its own offset so they differ.
    const int sourceBlocks = (int)std::ceil(4.0 * options.rate / options.block);
    const auto source = makeVoiceLikeSignal(options.rate, sourceBlocks * options.block);
    // 10 s at 48000 Hz in 512-sample blocks is 937.5, rounded to 938 blocks.
    const auto totalBlocks =
        (std::uint64_t)std::llround(options.seconds * options.rate / options.block);
    // Each block's start is computed from k directly rather than by adding a period, so rounding
    // never accumulates: at 48000 Hz and 512 samples, block 3 starts 32,000,000 ns after start.
    const auto blockNs = [&](std::uint64_t k)
    { return (std::int64_t)std::llround((double)k * options.block * 1.0e9 / options.rate); };

    // At least one share; 16 instances on 3 threads are dealt as 6, 5 and 5.
    std::vector<AudioShare> shares((size_t)std::max(1, options.audioThreads));
    for (int i = 0; i < count; ++i)
        shares[(size_t)i % shares.size()].members.push_back(i);
    std::vector<std::uint64_t> produced((size_t)count, 0);
    // Per instance and sequence: when the block completing the frame entered processBlock and
    // when processBlock returned, having queued the frame as its last step.
    // The stream runs at exactly 50 frames a second, at any rate.
    const size_t maxFrames =
        (size_t)std::ceil((double)totalBlocks * options.block / options.rate * 50.0) + 2;
    std::vector<std::vector<std::int64_t>> enteredAt((size_t)count), queuedAt((size_t)count);
    for (int i = 0; i < count; ++i)
    {
        enteredAt[(size_t)i].resize(maxFrames);
        queuedAt[(size_t)i].resize(maxFrames);
    }
    // Sized for every frame every instance can be timestamped for, so the callback's push_back
    // need not reallocate mid-run.
    arrivals.reserve((size_t)count * maxFrames);

    const double cpuBefore = processCpuSeconds();
    const double receiverCpuBefore = receiver.cpuSeconds();
    // Set 20 ms ahead so every audio thread is created and waiting before the first block is due.
    const auto start = nowNs() + 20'000'000;

    std::vector<std::thread> threads;
    for (auto& share : shares)
        threads.emplace_back(
            [&]
            {
                share.realtime = makeThreadRealtime(20);
                if (options.pinAudio)
                {
                    // The share's index picks the CPU, wrapping at the CPU count; main has already
                    // refused --pin-audio without a CPU left over.
                    const int cpu = (int)(&share - shares.data()) % cpuCount();
                    pinCurrentThread(cpu, cpu);
                }
                const double cpuStart = threadCpuSeconds();
                // Each thread builds its own buffers that refer to the shared source's two
                // channels at each block's offset, without copying samples.
                std::vector<juce::AudioBuffer<float>> blocks;
                for (int b = 0; b < sourceBlocks; ++b)
                    blocks.emplace_back(const_cast<float* const*>(source.getArrayOfReadPointers()),
                                        2, b * options.block, options.block);
                juce::MidiBuffer midi;

                for (std::uint64_t k = 0; k < totalBlocks; ++k)
                {
                    sleepUntil(start + blockNs(k));
                    share.worstWakeNs = std::max(share.worstWakeNs, nowNs() - (start + blockNs(k)));
                    for (size_t m = 0; m < share.members.size(); ++m)
                    {
                        const int i = share.members[m];
                        // Each instance reads 7 blocks further on than the one before: at k = 0
                        // instance 2 uses block 14, wrapping at sourceBlocks.
                        auto& buffer = blocks[(size_t)(((int)k + 7 * i) % sourceBlocks)];
                        auto& processor = rigs[(size_t)i]->processor();
                        // The pipeline's sequence counter before and after the call gives how many
                        // frames this call produced.
                        const auto sequenceBefore =
                            processor.getCapturePipeline().getNextSequence();
                        const auto entered = nowNs();
                        processor.processBlock(buffer, midi);
                        const auto returned = nowNs();
                        share.worstCallNs = std::max(share.worstCallNs, returned - entered);
                        // The processor cuts every complete frame in the block that completes
                        // it and queues it as its last step, so its return is the queue time.
                        const auto made =
                            processor.getCapturePipeline().getNextSequence() - sequenceBefore;
                        // Frames past maxFrames get no timestamps, keeping the writes inside
                        // enteredAt and queuedAt.
                        for (std::uint32_t f = 0; f < made && produced[(size_t)i] < maxFrames; ++f)
                        {
                            const auto sequence = produced[(size_t)i]++;
                            enteredAt[(size_t)i][sequence] = entered;
                            queuedAt[(size_t)i][sequence] = returned;
                        }
                    }
                    ++share.blocks;
                    // Not done when the sound card wants the next block: an audible drop-out.
                    if (nowNs() > start + blockNs(k + 1))
                        ++share.lateBlocks;
                }
                share.cpuSeconds = threadCpuSeconds() - cpuStart;
            });
    for (auto& thread : threads)
        thread.join();
    // Measured from the scheduled start, not from thread creation.
    const double wallSeconds = (double)(nowNs() - start) * 1.0e-9;
    const double cpuSeconds = processCpuSeconds() - cpuBefore;
    const double receiverCpuSeconds = receiver.cpuSeconds() - receiverCpuBefore;

    for (int i = 0; i < count; ++i)
    {
        // Gives the receiver a bounded wait, 3000 in its units, for each instance's last frames
        // before counting what arrived.
        receiver.waitForAudio(i, produced[(size_t)i], 3000);
        result.produced += produced[(size_t)i];
        result.received += receiver.audioFrames(i);
    }
    result.gaps = receiver.sequenceGaps();
    result.rssPerInstanceKiB = (double)(residentBytes() - rssBefore) / 1024.0 / count;

    double audioCpu = 0.0;
    for (const auto& share : shares)
    {
        audioCpu += share.cpuSeconds;
        result.worstCallMs = std::max(result.worstCallMs, (double)share.worstCallNs * 1.0e-6);
        result.worstWakeMs = std::max(result.worstWakeMs, (double)share.worstWakeNs * 1.0e-6);
        result.lateBlocks += share.lateBlocks;
        result.blocks += share.blocks;
        // realtime ends up as the last share's value.
        result.realtime = share.realtime;
    }
    // The receiver stands in for another machine: its CPU is not the plug-in's.
    result.cpuPerInstancePct = 100.0 * (cpuSeconds - receiverCpuSeconds) / wallSeconds / count;
    // With 16 instances over 10 s, 1.6 s of audio-thread CPU gives 100*1.6/10/16 = 1.0% per
    // instance.
    result.audioCpuPerInstancePct = 100.0 * audioCpu / wallSeconds / count;
    // The last of the three latencies starts at block entry, so it includes processBlock's own
    // time.
    LatencySeries queueToSocket, queueToRead, entryToRead;
    {
        std::lock_guard<std::mutex> lock(arrivalsMutex);
        for (const auto& arrival : arrivals)
        {
            const auto i = (size_t)arrival.connection;
            if (arrival.sequence >= produced[i])
                continue; // not a frame this run produced; counted as a gap by the receiver
            queueToSocket.add(arrival.socketNs - queuedAt[i][arrival.sequence]);
            queueToRead.add(arrival.readNs - queuedAt[i][arrival.sequence]);
            entryToRead.add(arrival.readNs - enteredAt[i][arrival.sequence]);
        }
    }
    result.queueToSocket = queueToSocket.summary();
    result.queueToRead = queueToRead.summary();
    result.entryToRead = entryToRead.summary();

    // As a DAW closing a project: each instance destroyed in turn.
    const auto teardownStart = nowNs();
    rigs.clear();
    result.teardownMsPerInstance = (double)(nowNs() - teardownStart) * 1.0e-6 / count;
    return result;
}

std::string format(const char* pattern, double value)
{
    char text[64];
    std::snprintf(text, sizeof(text), pattern, value);
    return text;
}

std::string latencyCell(const LatencySeries::Summary& s)
{
    return format("%.3f", s.medianMs) + " / " + format("%.3f", s.p99Ms) + " / " +
           format("%.3f", s.maxMs);
}

// Two tables: the first has one row per run, failures included; the second leaves failed runs out.
// The header names SCHED_FIFO 20 when the first run got it, or when there are no results.
std::string table(const ScaleOptions& options, const std::vector<Result>& results)
{
    std::string text =
        format("%.0f Hz, ", options.rate) + std::to_string(options.block) + "-sample blocks, " +
        format("%.0f s", options.seconds) + " per run, " + std::to_string(options.audioThreads) +
        " audio thread(s)" + (results.empty() || results[0].realtime ? " (SCHED_FIFO 20)" : "") +
        (options.pinAudio ? ", pinned to their own CPU" : "") +
        ", in-process loopback receiver\n\n"
        "| instances | CPU per instance (% of a core) | of it on the audio thread | worst "
        "processBlock (ms) | latest block start (ms behind schedule) | blocks finished late | RSS "
        "per "
        "instance (KiB) | teardown per instance (ms) |\n"
        "|---|---|---|---|---|---|---|---|\n";
    for (const auto& r : results)
        text += "| " + std::to_string(r.instances) + " | " +
                (r.failure.empty()
                     ? format("%.2f", r.cpuPerInstancePct) + " | " +
                           format("%.2f", r.audioCpuPerInstancePct) + " | " +
                           format("%.3f", r.worstCallMs) + " | " + format("%.3f", r.worstWakeMs) +
                           " | " + std::to_string(r.lateBlocks) + " of " +
                           std::to_string(r.blocks) + " | " + format("%.0f", r.rssPerInstanceKiB) +
                           " | " + format("%.1f", r.teardownMsPerInstance)
                     : "failed: " + r.failure) +
                " |\n";

    text += "\n| instances | frames sent | dropped | queueAudioFrame → socket p50 / p99 / max "
            "(ms) | queueAudioFrame → read by receiver p50 / p99 / max (ms) | block entry → read "
            "by receiver p50 / p99 / max (ms) |\n"
            "|---|---|---|---|---|---|\n";
    for (const auto& r : results)
    {
        if (!r.failure.empty())
            continue;
        // dropped is produced minus received, floored at 0: 503 produced and 505 received shows 0.
        text += "| " + std::to_string(r.instances) + " | " + std::to_string(r.produced) + " | " +
                std::to_string(r.produced - std::min(r.produced, r.received)) +
                (r.gaps > 0 ? " (" + std::to_string(r.gaps) + " gaps)" : "") + " | " +
                latencyCell(r.queueToSocket) + " | " + latencyCell(r.queueToRead) + " | " +
                latencyCell(r.entryToRead) + " |\n";
    }
    return text;
}

} // namespace

int main(int argc, char** argv)
{
    juce::StringArray arguments;
    for (int i = 1; i < argc; ++i)
        arguments.add(juce::String::fromUTF8(argv[i]));
    ScaleOptions options;
    if (!parseScaleOptions(arguments, options))
    {
        std::fputs(scaleUsage(), stderr);
        return 2;
    }

    // With 4 CPUs and 4 audio threads none would be left for the other threads, so the run is
    // refused with 2.
    if (options.pinAudio && options.audioThreads >= cpuCount())
    {
        std::fprintf(stderr, "ombrant-scale: --pin-audio needs a CPU left over for the rest\n");
        return 2;
    }
    // Every thread made from here on inherits this; the audio threads then move to their own.
    if (options.pinAudio)
        pinCurrentThread(options.audioThreads, cpuCount() - 1);
    const juce::ScopedJuceInitialiser_GUI juceInit;
    std::vector<int> reserved;
    // The descriptors stay open through every run, so each instance count sees the same high
    // numbers; a failed open leaves -1, skipped when closing.
    for (int i = 0; i < options.reserveFds; ++i)
        reserved.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));

    std::vector<Result> results;
    for (int count : options.instances)
    {
        std::fprintf(stderr, "ombrant-scale: %d instance(s) for %.0f s...\n", count,
                     options.seconds);
        results.push_back(runOnce(options, count));
    }
    for (int fd : reserved)
        if (fd >= 0)
            ::close(fd);

    const auto text = table(options, results);
    std::fputs(text.c_str(), stdout);
    if (!options.markdownPath.empty())
        std::ofstream(options.markdownPath) << text;

    // Exit 1 if any instance count failed, after the tables have been printed.
    for (const auto& r : results)
        if (!r.failure.empty())
            return 1;
    return 0;
}
