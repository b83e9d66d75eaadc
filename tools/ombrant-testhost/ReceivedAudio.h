#pragma once

#include "link/FrameCodec.h"
#include "tools/common/RunningStats.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <set>

struct OpusDecoder;

namespace tessarin::ombrant::testhost
{

struct AudioStats
{
    std::uint64_t frames = 0;     // Audio frames received, late and repeated ones included
    std::uint64_t audioBytes = 0; // Opus packet bytes
    bool anyFrame = false;
    std::uint32_t firstSequence = 0;
    std::uint32_t lastSequence = 0; // the highest in sequence order
    std::uint64_t sequenceGaps = 0; // runs of missing frames
    std::uint64_t missingFrames = 0;
    std::uint64_t duplicateFrames = 0;
    std::uint64_t outOfOrderFrames = 0;
    std::uint64_t sequenceJumps = 0; // jumps too far to fill, taken as a new start
    std::uint64_t decodeErrors = 0;
    std::uint64_t headerMismatches = 0; // a header other than 48000 Hz, mono, 960 samples
    std::uint64_t samplesWritten = 0;
    tools::RunningStats interArrivalMs;
    double jitterMs = 0.0; // RTP-style interarrival jitter against 20 ms per sequence step
};

// One connection's audio: puts frames back in sequence order, decodes them and hands the
// 48 kHz mono samples to a sink, with silence where frames are missing. Frames that arrive
// after their place has been written are counted and dropped.
class ReceivedAudio
{
public:
    static constexpr int sampleRate = 48000;
    static constexpr int frameSamples = 960;
    // A jump longer than this is not filled with silence: it would only be a huge file.
    static constexpr std::uint32_t maxFilledFrames = 500;

    using Sink = std::function<void(const float* samples, int count)>;

    explicit ReceivedAudio(Sink sink);
    ~ReceivedAudio();

    void addFrame(const FrameCodec::AudioHeader& header, const std::uint8_t* packet,
                  std::size_t size, double arrivalMs);

    const AudioStats& stats() const { return audioStats; }

private:
    void decodeAndWrite(const FrameCodec::AudioHeader& header, const std::uint8_t* packet,
                        std::size_t size);
    void writeSilence(std::uint64_t samples);

    struct DecoderDeleter
    {
        void operator()(OpusDecoder* decoder) const;
    };

    Sink sink;
    std::unique_ptr<OpusDecoder, DecoderDeleter> decoder;
    AudioStats audioStats;
    std::uint32_t expected = 0;
    std::set<std::uint32_t> missing; // recent missing sequences, to tell late from repeated
    double lastArrivalMs = 0.0;
    double lastTransitMs = 0.0;
    bool haveTransit = false;
    std::uint32_t transitBase = 0;
};

} // namespace tessarin::ombrant::testhost
