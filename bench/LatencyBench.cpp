// From queueAudioFrame to the frame entering the receiving loopback socket (and to the receiver
// thread reading it), with 1 and 16 instances streaming at once.
#include "bench/support/BenchRig.h"
#include "tools/common/MonotonicClock.h"

#include <benchmark/benchmark.h>

#include <cerrno>
#include <ctime>

namespace
{
using namespace tessarin::ombrant;
using namespace tessarin::ombrant::bench;

constexpr double streamSeconds = 10.0;
constexpr int framesPerSecond = 50;
constexpr std::int64_t framePeriodNs = 20'000'000;

// One paced thread stands in for the DAW's audio thread: every 20 ms each instance encodes a
// frame with its own encoder and queues it, so frames are spaced and sized as in a session.
void BM_QueueToReceive(benchmark::State& state)
{
    const int count = (int)state.range(0);
    const int framesPerInstance = (int)(streamSeconds * framesPerSecond);

    std::vector<std::unique_ptr<SendLog>> queuedAt;
    for (int i = 0; i < count; ++i)
        queuedAt.push_back(std::make_unique<SendLog>());
    LatencySeries toSocket, toRead;
    LoopbackReceiver receiver(
        [&](const LoopbackReceiver::Arrival& arrival)
        {
            const auto queued = queuedAt[(size_t)arrival.connection]->at(arrival.sequence);
            toSocket.add(arrival.socketNs - queued);
            toRead.add(arrival.readNs - queued);
        });

    std::vector<std::unique_ptr<StreamingClient>> clients;
    std::vector<std::unique_ptr<OpusStreamEncoder>> encoders;
    std::vector<OmbrantClient::OpusQueuedFrame> outgoing((size_t)count);
    for (int i = 0; i < count; ++i)
    {
        clients.push_back(std::make_unique<StreamingClient>());
        if (!receiver.isListening() || !clients.back()->connect(receiver, i + 1))
        {
            state.SkipWithError("could not connect on loopback");
            return;
        }
        encoders.push_back(std::make_unique<OpusStreamEncoder>());
        encoders.back()->prepare(48000, 1);
        outgoing[(size_t)i].payload.reserve(OmbrantClient::payloadCapacity);
    }

    const auto voice = makeVoiceLikeSignal(48000.0, 2 * 48000);
    const int sourceFrames = voice.getNumSamples() / 960;
    std::vector<unsigned char> packet((size_t)OpusStreamEncoder::maxPacketBytes);

    for (auto _ : state)
    {
        const auto start = nowNs() + framePeriodNs;
        for (int k = 0; k < framesPerInstance; ++k)
        {
            sleepUntil(start + k * framePeriodNs);
            for (int i = 0; i < count; ++i)
            {
                const float* samples = voice.getReadPointer(0, ((k + i) % sourceFrames) * 960);
                const int n = encoders[(size_t)i]->encodeFrameInto(samples, 960, packet.data());
                auto& frame = outgoing[(size_t)i];
                frame.sequence = (std::uint32_t)k;
                frame.payload.assign(packet.begin(), packet.begin() + std::max(n, 1));
                queuedAt[(size_t)i]->record(frame.sequence, nowNs());
                clients[(size_t)i]->client().queueAudioFrame(std::move(frame));
            }
        }
        for (int i = 0; i < count; ++i)
            if (!receiver.waitForAudio(i, (std::uint64_t)framesPerInstance, 5000))
                state.SkipWithError("frames did not reach the receiver");
        state.SetIterationTime(streamSeconds);
    }

    // To the socket is the link's own latency; to the read adds the receiver thread's wake-up.
    const auto socket = toSocket.summary();
    const auto read = toRead.summary();
    state.counters["p50_ms"] = socket.medianMs;
    state.counters["p99_ms"] = socket.p99Ms;
    state.counters["max_ms"] = socket.maxMs;
    state.counters["read_p50_ms"] = read.medianMs;
    state.counters["read_p99_ms"] = read.p99Ms;
    state.counters["read_max_ms"] = read.maxMs;
    state.counters["frames"] = (double)socket.count;
    state.counters["gaps"] = (double)receiver.sequenceGaps();

    // Signalled together so the workers wind down in parallel rather than one after another.
    for (auto& client : clients)
        client->beginShutdown();
}

BENCHMARK(BM_QueueToReceive)
    ->ArgName("instances")
    ->Arg(1)
    ->Arg(16)
    ->Iterations(1)
    ->Repetitions(3) // the tail moves with where the scheduler puts the workers: show the spread
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

} // namespace
