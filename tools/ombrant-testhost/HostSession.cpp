/*
 * Keeps one plug-in connection's protocol state, turning received bytes into replies, Pings and
 * statistics without touching a socket. receive() buffers bytes, cuts complete frames with
 * FrameCodec and dispatches them by type; the handlers append replies to an output buffer that the
 * caller drains with takeOutput() after receive() and tick(). Audio goes to ReceivedAudio, whose
 * counters are compared before and after each frame to log what that frame changed. Pings are
 * timed on a fixed grid and matched oldest-first against Pongs.
 */
#include "tools/ombrant-testhost/HostSession.h"

#include <cstring>
#include <limits>

namespace tessarin::ombrant::testhost
{
namespace
{
// E.g. bytes 00 00 BB 80 read as 48000.
std::uint32_t bigEndian32(const std::uint8_t* p)
{
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

std::uint16_t bigEndian16(const std::uint8_t* p)
{
    return (std::uint16_t)((p[0] << 8) | p[1]);
}

// The UTF-8 bytes without a terminating null.
juce::MemoryBlock textBlock(const juce::String& text)
{
    return {text.toRawUTF8(), text.getNumBytesAsUTF8()};
}

// Log names for frame types; values outside the enumeration give "unknown".
const char* typeName(FrameType type)
{
    switch (type)
    {
    case FrameType::Hello:
        return "Hello";
    case FrameType::Ready:
        return "Ready";
    case FrameType::ChannelList:
        return "ChannelList";
    case FrameType::SelectChannel:
        return "SelectChannel";
    case FrameType::SelectResult:
        return "SelectResult";
    case FrameType::Audio:
        return "Audio";
    case FrameType::Error:
        return "Error";
    case FrameType::Ping:
        return "Ping";
    case FrameType::Pong:
        return "Pong";
    }
    return "unknown";
}
} // namespace

// An interval of 0 or less makes nextPingMs infinite, so tick() never pings and the server's
// wake-time computation ignores this session. E.g. created at 500 ms with a 1000 ms interval, the
// first Ping is due at 1500.
HostSession::HostSession(int id, juce::String peer, const ChannelCatalog& channels,
                         double pingInterval, ReceivedAudio::Sink sink, EventLog log, double nowMs)
    : catalog(channels), pingIntervalMs(pingInterval), eventLog(std::move(log)),
      receivedAudio(std::move(sink)),
      nextPingMs(pingInterval > 0.0 ? nowMs + pingInterval
                                    : std::numeric_limits<double>::infinity())
{
    sessionStats.id = id;
    sessionStats.peer = std::move(peer);
    sessionStats.openedMs = nowMs;
}

// Once a protocol error has been seen, every later call is refused, so the server closes the
// connection. The bytes are still counted.
bool HostSession::receive(const void* data, std::size_t size, double nowMs)
{
    if (sessionStats.protocolError)
        return false;
    sessionStats.bytesReceived += size;
    receiveBuffer.append(data, size);

    // `offset` moves past each complete frame, and the consumed bytes are dropped once at the end.
    // A partial frame at the tail stays buffered for the next call.
    std::size_t offset = 0;
    FrameCodec::ReceivedFrame frame;
    for (;;)
    {
        const auto result = FrameCodec::extractFrame(receiveBuffer, offset, frame);
        if (result == FrameCodec::ExtractResult::NeedMoreBytes)
            break;
        if (result == FrameCodec::ExtractResult::ProtocolError)
        {
            // Nothing after a bad length can be trusted to start a frame.
            sessionStats.protocolError = true;
            log("protocol error: frame length 0 or above 8 MiB");
            receiveBuffer.reset();
            return false;
        }
        ++sessionStats.framesReceived;
        handleFrame(frame.type, frame.payload, frame.payloadSize, nowMs);
    }
    FrameCodec::discardConsumed(receiveBuffer, offset);
    return true;
}

void HostSession::handleFrame(FrameType type, const std::uint8_t* payload, std::size_t size,
                              double nowMs)
{
    switch (type)
    {
    case FrameType::Hello:
        handleHello(payload, size);
        return;
    case FrameType::SelectChannel:
        handleSelect(payload, size);
        return;
    case FrameType::Audio:
        handleAudio(payload, size, nowMs);
        return;
    case FrameType::Pong:
        // Pongs are matched oldest first: a Ping sent at 2000 ms and answered at 2012.5 ms adds a
        // round trip of 12.5 ms.
        if (pingsOutstanding.empty())
        {
            ++sessionStats.unansweredPongs;
            log("Pong without a Ping");
            return;
        }
        ++sessionStats.pongs;
        sessionStats.roundTripMs.add(nowMs - pingsOutstanding.front());
        log("Pong after " + juce::String(nowMs - pingsOutstanding.front(), 1) + " ms");
        pingsOutstanding.pop_front();
        return;
    // These types only travel from the host to the plug-in, so receiving one is counted and
    // logged.
    case FrameType::Ready:
    case FrameType::ChannelList:
    case FrameType::SelectResult:
    case FrameType::Error:
    case FrameType::Ping:
        ++sessionStats.unexpectedFrames;
        log(juce::String("unexpected ") + typeName(type) + " from the plug-in");
        return;
    }
    // Reached only by values outside the enumeration, since every named type returns above.
    ++sessionStats.unknownFrames;
    log("unknown frame type " + juce::String((int)type));
}

// Every Hello updates the recorded fields, so the last one wins. Only the first Hello triggers
// ChannelList and Ready. `exact` compares the payload byte for byte with the codec's reference
// Hello, and an empty payload is exact only when the reference is empty too.
void HostSession::handleHello(const std::uint8_t* payload, std::size_t size)
{
    auto& hello = sessionStats.hello;
    ++hello.count;
    const auto reference = FrameCodec::makeHelloPayload();
    hello.received = true;
    hello.exact = reference.getSize() == size &&
                  (size == 0 || std::memcmp(reference.getData(), payload, size) == 0);
    hello.text = FrameCodec::decodeText(payload, size);
    const auto json = FrameCodec::parseJson(payload, size);
    // Missing keys give a void var and empty strings rather than failing.
    hello.protocolVersion = json.getProperty("protocolVersion", {});
    hello.clientName = json.getProperty("clientName", {}).toString();
    hello.role = json.getProperty("role", {}).toString();
    log("Hello " + hello.text + (hello.exact ? "" : " (differs from the reference Hello)"));

    if (hello.count > 1)
        return;
    // The list goes first: a Ready that came before it would find the plug-in's list empty
    // and make it drop the channel it wants.
    send(FrameType::ChannelList, catalog.channelListPayload());
    send(FrameType::Ready, {});
    log("sent ChannelList (" + juce::String((int)catalog.ids().size()) + " channels) and Ready");
}

// Ends one of three ways. Without a JSON object carrying a "channelId" key, the request is
// malformed and rejected. A null id clears the selection and is accepted. Any other id is turned
// to text and matched exactly against the catalog, so the number 3 is looked up as "3". A rejected
// request leaves the earlier selection in place.
void HostSession::handleSelect(const std::uint8_t* payload, std::size_t size)
{
    ++sessionStats.selectRequests;
    const auto text = FrameCodec::decodeText(payload, size);
    const auto json = FrameCodec::parseJson(payload, size);
    auto* object = json.getDynamicObject();
    if (object == nullptr || !object->hasProperty("channelId"))
    {
        ++sessionStats.selectRejected;
        log("SelectChannel " + text + " rejected: malformed");
        sendSelectResult(false, {}, "malformed request");
        return;
    }
    const auto id = object->getProperty("channelId");
    if (id.isVoid() || id.isUndefined())
    {
        sessionStats.hasSelection = true;
        sessionStats.selectedChannel.clear();
        log("SelectChannel " + text + ": no channel");
        sendSelectResult(true, {}, {});
        return;
    }
    const auto wanted = id.toString();
    if (!catalog.contains(wanted.toStdString()))
    {
        ++sessionStats.selectRejected;
        log("SelectChannel " + text + " rejected: unknown channel");
        sendSelectResult(false, wanted, "unknown channel");
        return;
    }
    sessionStats.hasSelection = true;
    sessionStats.selectedChannel = wanted;
    log("SelectChannel " + text + ": selected \"" + wanted + "\"");
    sendSelectResult(true, wanted, {});
}

void HostSession::sendSelectResult(bool ok, const juce::var& channelId, const juce::String& error)
{
    // The var takes ownership of the reference-counted object. A void channelId is written as
    // null, and the second argument of toString puts the JSON on one line.
    auto* object = new juce::DynamicObject();
    object->setProperty("ok", ok);
    object->setProperty("channelId", channelId);
    if (error.isNotEmpty())
        object->setProperty("error", error);
    send(FrameType::SelectResult, textBlock(juce::JSON::toString(juce::var(object), true)));
}

// Reads the big-endian header fields at offsets 0, 4, 6 and 8, then passes the bytes after
// audioHeaderSize on as the packet.
void HostSession::handleAudio(const std::uint8_t* payload, std::size_t size, double nowMs)
{
    if (size < FrameCodec::audioHeaderSize)
    {
        ++sessionStats.malformedAudio;
        log("Audio frame of " + juce::String((int)size) + " bytes, shorter than its header");
        return;
    }
    FrameCodec::AudioHeader header;
    header.sampleRate = (std::int32_t)bigEndian32(payload);
    header.channels = bigEndian16(payload + 4);
    header.frameSamples = bigEndian16(payload + 6);
    header.sequence = bigEndian32(payload + 8);

    // `before` is a copy, so the comparisons below see only what this one frame changed.
    const auto before = receivedAudio.stats();
    receivedAudio.addFrame(header, payload + FrameCodec::audioHeaderSize,
                           size - FrameCodec::audioHeaderSize, nowMs);
    const auto& after = receivedAudio.stats();

    // A negative firstAudioMs means no audio has arrived yet.
    if (sessionStats.firstAudioMs < 0.0)
    {
        sessionStats.firstAudioMs = nowMs;
        log("first Audio frame, sequence " + juce::String(header.sequence) + ", " +
            juce::String(header.sampleRate) + " Hz, " + juce::String(header.channels) +
            " channel(s), " + juce::String(header.frameSamples) + " samples");
    }
    if (after.sequenceGaps != before.sequenceGaps)
        log("gap: " + juce::String((juce::int64)(after.missingFrames - before.missingFrames)) +
            " frame(s) missing before sequence " + juce::String(header.sequence));
    if (after.duplicateFrames != before.duplicateFrames)
        log("duplicate frame, sequence " + juce::String(header.sequence));
    if (after.outOfOrderFrames != before.outOfOrderFrames)
        log("late frame, sequence " + juce::String(header.sequence));
    if (after.sequenceJumps != before.sequenceJumps)
        log("sequence jumped to " + juce::String(header.sequence));
    if (after.decodeErrors != before.decodeErrors)
        log("undecodable packet, sequence " + juce::String(header.sequence));
}

// E.g. with a 1000 ms interval, next due at 2000 and a call at 3500, one Ping is sent and
// nextPingMs moves to 3000, then 4000, so a missed slot is skipped rather than sent late.
void HostSession::tick(double nowMs)
{
    if (nowMs < nextPingMs)
        return;
    send(FrameType::Ping, {});
    ++sessionStats.pingsSent;
    pingsOutstanding.push_back(nowMs);
    // A plug-in that never answers must not grow this without bound.
    if (pingsOutstanding.size() > 64)
        pingsOutstanding.pop_front();
    // Due times stay on the interval grid however late the caller was.
    while (nextPingMs <= nowMs)
        nextPingMs += pingIntervalMs;
}

// Swapping hands over the buffered frames without copying and leaves `output` empty for the next
// round.
juce::MemoryBlock HostSession::takeOutput()
{
    juce::MemoryBlock out;
    out.swapWith(output);
    return out;
}

// Only the first call counts, so its reason and time are kept; a negative closedMs means still
// open.
void HostSession::close(const juce::String& reason, double nowMs)
{
    if (sessionStats.closedMs >= 0.0)
        return;
    sessionStats.closedMs = nowMs;
    sessionStats.closeReason = reason;
    log("closed: " + reason);
}

// Only frames the payload into `output`; the server sends it after takeOutput().
void HostSession::send(FrameType type, const juce::MemoryBlock& payload)
{
    FrameCodec::appendFrame(output, type, payload.getData(), payload.getSize());
}

// Prefixes the session id, e.g. "#3 Pong after 12.5 ms".
void HostSession::log(const juce::String& text) const
{
    if (eventLog)
        eventLog("#" + juce::String(sessionStats.id) + " " + text);
}

} // namespace tessarin::ombrant::testhost
