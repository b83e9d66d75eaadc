/*
 * Brings up the connected fixture and parses the audio frames its scripted host receives. The
 * constructor scripts DNS-SD to resolve the name to the host's loopback port, prepares the
 * processor, announces the name, then waits in turn for discovery, the Hello frame and the
 * connection before turning Transmit on. A step that fails returns early with ready still false.
 * receiveAudio appends to one list kept across calls, so its count is a running total.
 */
#include "support/ConnectedProcessor.h"

#include "support/MessagePump.h"

namespace tessarin::ombrant
{

using tessarin::ombrant::FrameType;

ConnectedProcessor::ConnectedProcessor(double sampleRate, int maximumBlock)
{
    // Scripted before the processor exists, so its first resolve of the name replies at once.
    dns.answerResolve("Studio", {"127.0.0.1", scriptedHost.port()});
    instance = std::make_unique<TessarinOmbrantProcessor>(dns);
    instance->prepareToPlay(sampleRate, maximumBlock);
    dns.announce("Studio");
    if (!pumpUntil([this] { return !instance->getClient().getHosts().empty(); }))
        return;
    instance->setSelectedHostName("Studio");
    if (!scriptedHost.accept() || !scriptedHost.nextFrameOf(FrameType::Hello))
        return;
    if (!pumpUntil([this] { return instance->getClient().isConnected(); }))
        return;
    instance->setTransmitEnabled(true);
    ready = true;
}

ConnectedProcessor::~ConnectedProcessor()
{
    instance.reset();
    pumpMessages(1);
}

const std::vector<ConnectedProcessor::AudioFrame>& ConnectedProcessor::receiveAudio(size_t count,
                                                                                    int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
    while (audio.size() < count)
    {
        // Recomputed each pass, so payloads shorter than the 12-byte header are skipped yet still
        // use up the one deadline.
        const auto remaining = (int)(deadline - juce::Time::getMillisecondCounterHiRes());
        if (remaining <= 0)
            break;
        auto frame = scriptedHost.nextFrameOf(FrameType::Audio, remaining);
        if (!frame)
            break;
        const auto* b = reinterpret_cast<const unsigned char*>(frame->payload.data());
        if (frame->payload.size() < 12)
            continue;
        auto be32 = [](const unsigned char* p)
        {
            return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) |
                   (std::uint32_t(p[2]) << 8) | p[3];
        };
        AudioFrame parsed;
        // The header is big-endian: rate in 4 bytes, channels 2, frame samples 2, sequence 4;
        // bytes 00 00 BB 80 give a rate of 48000.
        parsed.sampleRate = (std::int32_t)be32(b);
        parsed.channels = (std::uint16_t)((b[4] << 8) | b[5]);
        parsed.frameSamples = (std::uint16_t)((b[6] << 8) | b[7]);
        parsed.sequence = be32(b + 8);
        parsed.packet = frame->payload.substr(12);
        audio.push_back(std::move(parsed));
    }
    return audio;
}
} // namespace tessarin::ombrant
