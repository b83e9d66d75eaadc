// The frame codec on the receive side: cutting frames out of the byte stream and parsing the
// host's channel list.
#include "link/FrameCodec.h"

#include <benchmark/benchmark.h>

#include <algorithm>

using namespace tessarin::ombrant;

namespace
{
using tessarin::ombrant::FrameCodec;
using tessarin::ombrant::FrameType;

// Whole audio frames with packets of packetBytes, back to back, at least minimumBytes long.
juce::MemoryBlock audioStream(size_t packetBytes, size_t minimumBytes)
{
    // Fixed filler bytes, so every frame and every run carries identical payloads.
    std::vector<std::uint8_t> packet(packetBytes);
    for (size_t i = 0; i < packetBytes; ++i)
        packet[i] = (std::uint8_t)(i * 131u + 7u);
    juce::MemoryBlock stream;
    // Keeps appending until the stream reaches minimumBytes and holds at least two frames, so
    // packets larger than the minimum still give two frames.
    for (std::uint32_t sequence = 0; stream.getSize() < minimumBytes || sequence < 2; ++sequence)
    {
        const auto payload =
            FrameCodec::makeAudioPayload({48000, 1, 960, sequence}, packet.data(), packet.size());
        FrameCodec::appendFrame(stream, FrameType::Audio, payload.getData(), payload.getSize());
    }
    return stream;
}

// extractFrame over a buffer already holding many frames.
void BM_ExtractFrames(benchmark::State& state)
{
    const auto stream = audioStream((size_t)state.range(0), 1 << 20);
    std::uint64_t frames = 0;
    for (auto _ : state)
    {
        // The offset restarts each iteration; the loop stops at the first result that is not a
        // whole frame, which here is the end of the stream.
        size_t offset = 0;
        FrameCodec::ReceivedFrame frame;
        while (FrameCodec::extractFrame(stream, offset, frame) == FrameCodec::ExtractResult::Frame)
        {
            benchmark::DoNotOptimize(frame.payload);
            ++frames;
        }
    }
    // Each iteration counts as reading the whole stream.
    state.SetBytesProcessed((std::int64_t)(state.iterations() * stream.getSize()));
    state.counters["frames_per_s"] =
        benchmark::Counter((double)frames, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ExtractFrames)->ArgName("packet")->Arg(160)->Arg(1275);

// The worker's receive path: 4096-byte reads appended to the receive buffer, frames cut after
// every read and the consumed bytes discarded. Large frames arrive over many reads.
void BM_ReceiveByReads(benchmark::State& state)
{
    const auto stream = audioStream((size_t)state.range(0), 4 << 20);
    const auto* bytes = static_cast<const char*>(stream.getData());
    std::uint64_t frames = 0;
    for (auto _ : state)
    {
        // A fresh buffer each iteration puts the buffer's growth from its first reads into the
        // measured cost.
        juce::MemoryBlock receiveBuffer;
        for (size_t position = 0; position < stream.getSize(); position += 4096)
        {
            // The last read takes whatever remains when fewer than 4096 bytes are left.
            receiveBuffer.append(bytes + position,
                                 std::min<size_t>(4096, stream.getSize() - position));
            size_t offset = 0;
            FrameCodec::ReceivedFrame frame;
            while (FrameCodec::extractFrame(receiveBuffer, offset, frame) ==
                   FrameCodec::ExtractResult::Frame)
            {
                benchmark::DoNotOptimize(frame.payload);
                ++frames;
            }
            FrameCodec::discardConsumed(receiveBuffer, offset);
        }
    }
    state.SetBytesProcessed((std::int64_t)(state.iterations() * stream.getSize()));
    state.counters["frames_per_s"] =
        benchmark::Counter((double)frames, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReceiveByReads)
    ->ArgName("packet")
    ->Arg(160)
    ->Arg(1275)
    ->Arg(65536)
    ->Arg(FrameCodec::maxFrameLength - 1 - FrameCodec::audioHeaderSize);

// Builds a channel list holding count entries, each name ending in an escaped é and each colorR
// cycling from 0.0 to 0.9.
std::string channelListJson(int count)
{
    juce::String text = "{\"channels\":[";
    for (int i = 0; i < count; ++i)
        text << (i > 0 ? "," : "") << "{\"id\":\"ch-" << i << "\",\"name\":\"Channel " << i
             << " \\u00e9\",\"abbreviation\":\"C" << i << "\",\"colorR\":0." << (i % 10)
             << ",\"colorG\":0.45,\"colorB\":0.95}";
    text << "]}";
    return text.toStdString();
}

void BM_ParseChannelList(benchmark::State& state)
{
    const auto json = channelListJson((int)state.range(0));
    size_t parsed = 0;
    for (auto _ : state)
    {
        auto channels = FrameCodec::parseChannelList(json.data(), json.size());
        parsed += channels.size();
        benchmark::DoNotOptimize(channels.data());
    }
    // Every iteration must return all the channels; a shorter total marks the run as failed
    // instead of reporting a rate for partial work.
    if (parsed != (size_t)state.iterations() * (size_t)state.range(0))
        state.SkipWithError("channel list parsed short");
    state.SetBytesProcessed((std::int64_t)(state.iterations() * json.size()));
    state.counters["channels_per_s"] =
        benchmark::Counter((double)parsed, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseChannelList)->ArgName("channels")->Arg(4)->Arg(64)->Arg(1024);

} // namespace
