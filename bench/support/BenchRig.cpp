/*
 * Supports the benchmarks with latency summaries, a repeatable voice-like test signal, a
 * standalone libopus encoder, a hand-built channel-list frame, and a capture mirror that repeats
 * the plug-in's mono mix and rate conversion to cut fixed-size frames. StreamingProcessor and
 * StreamingClient connect a plug-in instance or a bare client to a LoopbackReceiver through a
 * scripted fake DNS-SD. Their connect methods drive the JUCE message loop from the calling thread
 * through pumpUntil. The remaining functions read process CPU, thread CPU and resident memory, and
 * request real-time scheduling, straight from POSIX and Linux interfaces.
 */
#include "bench/support/BenchRig.h"

#include "plugin/CaptureMath.h"

#include <juce_events/juce_events.h>

#include <opus.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace tessarin::ombrant::bench
{

namespace
{
// The one service name both rigs script into their fake DNS-SD; the client is told to select this
// same name, so it connects as soon as the name is announced.
constexpr const char* hostName = "Bench";

// Nearest-rank percentile of an ascending, non-empty vector of nanoseconds, returned in
// milliseconds: rank = ceil(fraction · n), clamped to 1..n, then used 1-based. Example: n = 10
// gives index 4 for 0.5 and index 9, the maximum, for 0.99.
double nearestRank(const std::vector<std::int64_t>& sorted, double fraction)
{
    const auto rank = (size_t)std::ceil(fraction * (double)sorted.size());
    return (double)sorted[std::clamp<size_t>(rank, 1, sorted.size()) - 1] / 1.0e6;
}
} // namespace

LatencySeries::Summary LatencySeries::summary() const
{
    std::vector<std::int64_t> sorted;
    {
        // The copy is taken under the lock, so the receiver thread can keep adding while the copy
        // is sorted.
        std::lock_guard<std::mutex> lock(mutex);
        sorted = values;
    }
    Summary result;
    result.count = sorted.size();
    // An empty series returns count 0 with every time at zero, so nearestRank never sees an empty
    // vector.
    if (sorted.empty())
        return result;
    std::sort(sorted.begin(), sorted.end());
    result.medianMs = nearestRank(sorted, 0.5);
    result.p99Ms = nearestRank(sorted, 0.99);
    result.maxMs = (double)sorted.back() / 1.0e6;
    return result;
}

juce::AudioBuffer<float> makeVoiceLikeSignal(double sampleRate, int numSamples)
{
    juce::AudioBuffer<float> buffer(2, numSamples);
    // Fixed seed, so every run produces identical noise and the encoder gets the same input each
    // time.
    juce::Random random(20240611);
    const double twoPi = juce::MathConstants<double>::twoPi;
    double phase = 0.0;
    for (int i = 0; i < numSamples; ++i)
    {
        const double t = i / sampleRate;
        // The phase is accumulated sample by sample because the frequency keeps changing (125 Hz ±
        // 45 Hz, swung at 0.7 Hz); summing per-sample increments keeps the waveform continuous
        // while the pitch glides.
        phase += twoPi * (125.0 + 45.0 * std::sin(twoPi * 0.7 * t)) / sampleRate;
        // Envelope between 0 and 1 at 3.5 Hz; it is squared below to deepen the pauses between
        // syllables.
        const double syllable = 0.5 + 0.5 * std::sin(twoPi * 3.5 * t);
        double voiced = 0.0;
        for (int h = 1; h <= 16; ++h)
            voiced += std::sin(h * phase) / h * (h >= 3 && h <= 6 ? 1.8 : 1.0); // a formant
        const double x = 0.25 * syllable * syllable * voiced;
        // Each channel gets its own noise of ±0.005; the right channel is 0.9 times the left plus
        // that noise, so the two differ slightly.
        buffer.setSample(0, i, (float)(x + 0.01 * (random.nextDouble() - 0.5)));
        buffer.setSample(1, i, (float)(0.9 * x + 0.01 * (random.nextDouble() - 0.5)));
    }
    return buffer;
}

OpusFloor::OpusFloor()
{
    int error = 0;
    // A 48 kHz mono encoder; if creation fails, encoder stays null and encode returns -1 without
    // calling libopus.
    encoder = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
    if (encoder == nullptr || error != OPUS_OK)
    {
        encoder = nullptr;
        return;
    }
    opus_encoder_ctl(encoder, OPUS_SET_BITRATE(64000));
    opus_encoder_ctl(encoder, OPUS_SET_COMPLEXITY(5));
    opus_encoder_ctl(encoder, OPUS_SET_SIGNAL(OPUS_SIGNAL_VOICE));
}

OpusFloor::~OpusFloor()
{
    if (encoder != nullptr)
        opus_encoder_destroy(encoder);
}

int OpusFloor::encode(const float* frame, unsigned char* packet)
{
    // opus_encode_float returns the packet's byte count, or a negative libopus error code.
    return encoder != nullptr ? opus_encode_float(encoder, frame, capture::frameSamples, packet,
                                                  OpusStreamEncoder::maxPacketBytes)
                              : -1;
}

// Builds the frame as LoopbackReceiver parses it: a 4-byte big-endian length, one type byte, then
// the JSON. Channel i gets id "c<i>", name "Channel <i + serial>" and abbreviation "C<i mod 100>".
std::string channelListFrame(int count, int serial)
{
    std::string json = "{\"channels\":[";
    for (int i = 0; i < count; ++i)
        json += (i ? "," : "") + std::string("{\"id\":\"c") + std::to_string(i) +
                "\",\"name\":\"Channel " + std::to_string(i + serial) + "\",\"abbreviation\":\"C" +
                std::to_string(i % 100) + "\",\"colorR\":0.5,\"colorG\":0.25,\"colorB\":0.75}";
    json += "]}";
    // The +1 counts the type byte. The length covers type and payload, so the receiver reads
    // length − 1 payload bytes. Example: 30 bytes of JSON gives a length of 31.
    const auto length = (std::uint32_t)json.size() + 1;
    // Each char keeps only the low 8 bits of its shift, so the length is written most significant
    // byte first.
    std::string frame{char(length >> 24), char(length >> 16), char(length >> 8), char(length),
                      char(3)};
    return frame + json;
}

CaptureMirror::CaptureMirror(double sampleRate)
{
    converter.prepare(sampleRate);
}

// Mixes the block to mono and converts its rate onto the end of pending, then moves every whole
// frame into cut. Leftover samples wait for the next call. The returned count includes frames from
// earlier calls that have not been cleared.
size_t CaptureMirror::add(const juce::AudioBuffer<float>& block)
{
    const int n = block.getNumSamples();
    mono.resize((size_t)n);
    capture::mixToMono(block.getReadPointer(0),
                       block.getNumChannels() > 1 ? block.getReadPointer(1) : nullptr, n,
                       mono.data());
    const size_t before = pending.size();
    pending.resize(before + (size_t)converter.maxOutputFor(n));
    int used = 0;
    // Only the converter call is timed; mixing and slicing are left out of conversionNs.
    const auto start = nowNs();
    const int made = converter.process(mono.data(), n, pending.data() + before,
                                       (int)(pending.size() - before), used);
    const auto took = nowNs() - start;
    convertNs += took;
    convertWorstNs = std::max(convertWorstNs, took);
    pending.resize(before + (size_t)made);
    // Example with 960-sample frames: 500 carried samples plus 1500 new ones make 2000, which
    // gives two frames and leaves 80.
    while (pending.size() >= (size_t)capture::frameSamples)
    {
        cut.emplace_back(pending.begin(), pending.begin() + capture::frameSamples);
        pending.erase(pending.begin(), pending.begin() + capture::frameSamples);
    }
    return cut.size();
}

bool pumpUntil(const std::function<bool()>& condition, int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
    // The condition is checked before each 5 ms dispatch slice, so one that already holds returns
    // true without pumping. A wait can run past timeoutMs by about one slice.
    while (!condition())
    {
        if (juce::Time::getMillisecondCounterHiRes() >= deadline)
            return false;
        juce::MessageManager::getInstance()->runDispatchLoopUntil(5);
    }
    return true;
}

StreamingProcessor::StreamingProcessor(double sampleRate, int maximumBlock)
    : instance(std::make_unique<TessarinOmbrantProcessor>(dns))
{
    instance->prepareToPlay(sampleRate, maximumBlock);
}

StreamingProcessor::~StreamingProcessor()
{
    instance.reset();
}

// The resolve answer and the selected name are set before the announce, so the client reacting to
// the announcement resolves straight to the receiver's loopback port.
bool StreamingProcessor::connect(LoopbackReceiver& receiver, int expectedConnections, int timeoutMs)
{
    dns.answerResolve(hostName, {"127.0.0.1", receiver.port()});
    // Remembered by the client, which connects as soon as the browse announces the host.
    instance->setSelectedHostName(hostName);
    dns.announce(hostName);
    if (!pumpUntil([this] { return instance->getClient().isConnected(); }, timeoutMs) ||
        !receiver.waitForConnections(expectedConnections, timeoutMs))
        return false;
    // Transmit is switched on only once both ends see the connection.
    instance->setTransmitEnabled(true);
    return true;
}

StreamingClient::StreamingClient() : link(std::make_unique<OmbrantClient>(dns)) {}

StreamingClient::~StreamingClient()
{
    link.reset();
}

// Unlike the processor rig, browsing must be started explicitly here, and there is no transmit
// switch.
bool StreamingClient::connect(LoopbackReceiver& receiver, int expectedConnections, int timeoutMs)
{
    dns.answerResolve(hostName, {"127.0.0.1", receiver.port()});
    link->setSavedHostName(hostName);
    link->startBrowsing();
    dns.announce(hostName);
    return pumpUntil([this] { return link->isConnected(); }, timeoutMs) &&
           receiver.waitForConnections(expectedConnections, timeoutMs);
}

std::int64_t residentBytes()
{
    long pages = 0, resident = 0;
    // /proc/self/statm lists total size, then resident size, in pages. Resident pages × page size
    // gives bytes; 0 is returned when the file cannot be opened or parsed.
    if (auto* statm = std::fopen("/proc/self/statm", "r"))
    {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(statm);
    }
    return (std::int64_t)resident * (std::int64_t)::sysconf(_SC_PAGESIZE);
}

// User plus system time of the whole process, across all its threads.
double processCpuSeconds()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return (double)t.tv_sec + (double)t.tv_usec * 1.0e-6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double threadCpuSeconds()
{
    // CPU time of the calling thread only.
    timespec used{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &used);
    return (double)used.tv_sec + (double)used.tv_nsec * 1.0e-9;
}

bool makeThreadRealtime(int priority)
{
    sched_param parameters{};
    parameters.sched_priority = priority;
    // SCHED_FIFO normally needs privilege or a real-time limit; without either the call fails and
    // false is returned.
    return ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &parameters) == 0;
}

} // namespace tessarin::ombrant::bench
