/*
 * Rebuilds one connection's audio as a continuous 48 kHz mono timeline. addFrame records counts
 * and arrival spacing, then compares each sequence number with the next one expected. The first
 * frame starts the timeline. A frame more than maxFilledFrames away in either direction restarts
 * it without fill. A frame behind the expected number is counted as late or duplicate and dropped.
 * A frame ahead leaves a gap that writeSilence fills. Frames that are kept update the jitter
 * estimate and go through decodeAndWrite, which sends decoded samples, or silence on failure, to
 * the sink.
 */
#include "tools/ombrant-testhost/ReceivedAudio.h"

#include <opus.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace tessarin::ombrant::testhost
{
namespace
{
constexpr int maxDecodedSamples = 5760; // 120 ms, the longest Opus packet
// When the set grows past this size, entries are erased from the numerically smallest first.
constexpr std::size_t maxRememberedMissing = 4096;
// 1000 × 960 / 48000 = 20 ms per sequence step.
constexpr double frameMs = 1000.0 * ReceivedAudio::frameSamples / ReceivedAudio::sampleRate;
} // namespace

void ReceivedAudio::DecoderDeleter::operator()(OpusDecoder* d) const
{
    opus_decoder_destroy(d);
}

ReceivedAudio::ReceivedAudio(Sink s) : sink(std::move(s))
{
    int error = OPUS_OK;
    // If creation fails, the decoder stays null, and every frame then counts as a decode error and
    // is written as silence.
    decoder.reset(opus_decoder_create(sampleRate, 1, &error));
    if (error != OPUS_OK)
        decoder.reset();
}

ReceivedAudio::~ReceivedAudio() = default;

void ReceivedAudio::addFrame(const FrameCodec::AudioHeader& header, const std::uint8_t* packet,
                             std::size_t size, double arrivalMs)
{
    auto& s = audioStats;
    ++s.frames;
    s.audioBytes += size;
    // A mismatched header is only counted; the frame is still processed as 48 kHz mono.
    if (header.sampleRate != sampleRate || header.channels != 1 ||
        header.frameSamples != frameSamples)
        ++s.headerMismatches;
    // Spacing is measured from the second frame onward and includes frames later dropped as late
    // or repeated.
    if (s.frames > 1)
        s.interArrivalMs.add(arrivalMs - lastArrivalMs);
    lastArrivalMs = arrivalMs;

    const auto sequence = header.sequence;
    if (!s.anyFrame)
    {
        s.anyFrame = true;
        s.firstSequence = s.lastSequence = sequence;
        transitBase = sequence;
    }
    else
    {
        // Serial-number arithmetic, so the counter may wrap.
        const auto ahead = (std::int32_t)(sequence - expected);
        // The magnitude is taken in unsigned arithmetic, so ahead equal to INT32_MIN cannot
        // overflow.
        const auto distance = ahead < 0 ? 0u - (std::uint32_t)ahead : (std::uint32_t)ahead;
        // Falls through to set lastSequence and expected, so the new position becomes the start of
        // a fresh timeline, and jitter restarts from it.
        if (distance > maxFilledFrames)
        {
            ++s.sequenceJumps;
            missing.clear();
            transitBase = sequence;
            haveTransit = false;
        }
        else if (ahead < 0)
        {
            // A late frame's slot was already filled with silence, so it is dropped here without
            // decoding.
            const bool wasMissing = missing.erase(sequence) > 0;
            const bool beforeFirst = (std::int32_t)(sequence - s.firstSequence) < 0;
            if (wasMissing || beforeFirst)
                ++s.outOfOrderFrames;
            else
                ++s.duplicateFrames;
            return;
        }
        else if (ahead > 0)
        {
            // Expected 10 and sequence 13 count one gap and three missing frames, remember 10, 11
            // and 12, and write 2880 samples of silence before frame 13.
            ++s.sequenceGaps;
            s.missingFrames += (std::uint64_t)ahead;
            for (auto seq = expected; seq != sequence; ++seq)
                missing.insert(seq);
            while (missing.size() > maxRememberedMissing)
                missing.erase(missing.begin());
            writeSilence((std::uint64_t)ahead * frameSamples);
        }
        s.lastSequence = sequence;
    }
    expected = sequence + 1;

    // Jitter after RFC 3550: variation of the transit time, with the sender's clock read from
    // the sequence number.
    const double transit = arrivalMs - frameMs * (double)(std::uint32_t)(sequence - transitBase);
    if (haveTransit)
        s.jitterMs += (std::abs(transit - lastTransitMs) - s.jitterMs) / 16.0;
    lastTransitMs = transit;
    haveTransit = true;

    decodeAndWrite(header, packet, size);
}

void ReceivedAudio::decodeAndWrite(const FrameCodec::AudioHeader& header,
                                   const std::uint8_t* packet, std::size_t size)
{
    std::vector<float> pcm(maxDecodedSamples);
    int decoded = -1;
    // An empty packet is not decoded, so it stays -1 and counts as a decode error.
    if (decoder != nullptr && size > 0)
        decoded = opus_decode_float(decoder.get(), packet, (opus_int32)size, pcm.data(),
                                    maxDecodedSamples, 0);
    if (decoded < 0)
    {
        // The frame's place on the timeline is kept.
        ++audioStats.decodeErrors;
        const int claimed = header.frameSamples;
        // A claimed length outside 1 to 5760 falls back to the standard 960 samples.
        writeSilence(claimed > 0 && claimed <= maxDecodedSamples ? claimed : frameSamples);
        return;
    }
    if (sink)
        sink(pcm.data(), decoded);
    audioStats.samplesWritten += (std::uint64_t)decoded;
}

void ReceivedAudio::writeSilence(std::uint64_t samples)
{
    static const std::vector<float> zeros(frameSamples, 0.0f);
    audioStats.samplesWritten += samples;
    while (samples > 0)
    {
        // 2880 samples go to the sink as three calls of 960 each.
        const auto n = (int)std::min<std::uint64_t>(samples, zeros.size());
        if (sink)
            sink(zeros.data(), n);
        samples -= (std::uint64_t)n;
    }
}

} // namespace tessarin::ombrant::testhost
