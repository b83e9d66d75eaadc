#pragma once

#include "bench/support/LoopbackReceiver.h"
#include "plugin/PluginProcessor.h"
#include "plugin/RateConverter.h"
#include "support/FakeDnsSd.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct OpusEncoder;

namespace tessarin::ombrant::bench
{

// When each frame of one instance was produced, by sequence number, written by the audio side
// and read by the receiver thread when the frame arrives.
class SendLog
{
public:
    void record(std::uint32_t sequence, std::int64_t ns)
    {
        slots[sequence & mask].store(ns, std::memory_order_relaxed);
    }
    std::int64_t at(std::uint32_t sequence) const
    {
        return slots[sequence & mask].load(std::memory_order_relaxed);
    }

private:
    // Far more than the 65 frames that can be on their way at once.
    static constexpr std::uint32_t mask = 8191;
    std::unique_ptr<std::atomic<std::int64_t>[]> slots
    { new std::atomic<std::int64_t>[ mask + 1 ] };
};

// A latency series in nanoseconds, filled on the receiver thread.
class LatencySeries
{
public:
    void add(std::int64_t ns)
    {
        std::lock_guard<std::mutex> lock(mutex);
        values.push_back(ns);
    }
    struct Summary
    {
        size_t count = 0;
        double medianMs = 0.0;
        double p99Ms = 0.0;
        double maxMs = 0.0;
    };
    Summary summary() const;

private:
    mutable std::mutex mutex;
    std::vector<std::int64_t> values;
};

// Voice-like stereo test audio: a gliding harmonic tone with syllable-rate amplitude and some
// noise, the two channels slightly different, so the codec works as hard as on speech.
juce::AudioBuffer<float> makeVoiceLikeSignal(double sampleRate, int numSamples);

// A whole ChannelList frame of `count` channels, coloured and abbreviated; `serial` changes the
// names, so that two serials make two different lists.
std::string channelListFrame(int count, int serial = 0);

// libopus on its own, set up exactly as the plug-in sets up its encoder.
class OpusFloor
{
public:
    OpusFloor();
    ~OpusFloor();
    OpusFloor(const OpusFloor&) = delete;
    OpusFloor& operator=(const OpusFloor&) = delete;

    // Encodes one 960-sample frame; returns the packet size.
    int encode(const float* frame, unsigned char* packet);

private:
    OpusEncoder* encoder = nullptr;
};

// The frames the processor cuts from a stream of blocks, computed outside the processor with
// the same mix and an identical converter, so the floor encodes exactly the audio the plug-in
// encodes.
class CaptureMirror
{
public:
    explicit CaptureMirror(double sampleRate);
    // Adds one block; returns how many complete frames are now waiting in frames().
    size_t add(const juce::AudioBuffer<float>& block);
    const std::vector<std::vector<float>>& frames() const { return cut; }
    void clearFrames() { cut.clear(); }
    // Time spent in the rate converter alone so far, and its worst single call.
    std::int64_t conversionNs() const { return convertNs; }
    std::int64_t worstConversionNs() const { return convertWorstNs; }

private:
    RateConverter converter;
    std::int64_t convertNs = 0, convertWorstNs = 0;
    std::vector<float> mono;
    std::vector<float> pending;
    std::vector<std::vector<float>> cut;
};

// One plug-in instance, its DNS-SD scripted to announce the receiver, connected on loopback
// with Transmit on.
class StreamingProcessor
{
public:
    StreamingProcessor(double sampleRate, int maximumBlock);
    ~StreamingProcessor();

    // Connects and waits until both ends see the connection; the receiver must then hold
    // expectedConnections in all.
    bool connect(LoopbackReceiver& receiver, int expectedConnections, int timeoutMs = 10000);
    TessarinOmbrantProcessor& processor() { return *instance; }
    FakeDnsSd& dnsSd() { return dns; }
    // Lets the worker start ending before the destructor waits for it, so many instances can be
    // torn down in parallel.
    void beginShutdown() { instance->getClient().signalThreadShouldExit(); }

private:
    FakeDnsSd dns;
    std::unique_ptr<TessarinOmbrantProcessor> instance;
};

// The link client alone, connected the same way, for timing queueAudioFrame itself.
class StreamingClient
{
public:
    StreamingClient();
    ~StreamingClient();
    bool connect(LoopbackReceiver& receiver, int expectedConnections, int timeoutMs = 10000);
    OmbrantClient& client() { return *link; }
    void beginShutdown() { link->signalThreadShouldExit(); }

private:
    FakeDnsSd dns;
    std::unique_ptr<OmbrantClient> link;
};

// Runs the message loop (the main thread is the message thread) until the condition holds.
bool pumpUntil(const std::function<bool()>& condition, int timeoutMs);

std::int64_t residentBytes();
double processCpuSeconds();
double threadCpuSeconds();
// Gives the calling thread a real-time FIFO slot, as a DAW's audio thread has; false when the
// system refuses.
bool makeThreadRealtime(int priority);

} // namespace tessarin::ombrant::bench
