#pragma once

#include "link/FrameCodec.h"
#include "tools/common/RunningStats.h"
#include "tools/ombrant-testhost/ChannelCatalog.h"
#include "tools/ombrant-testhost/ReceivedAudio.h"

#include <juce_core/juce_core.h>

#include <deque>
#include <functional>
#include <string>

namespace tessarin::ombrant::testhost
{

struct HelloInfo
{
    bool received = false;
    int count = 0;
    // Byte for byte the text the plug-in is built to send.
    bool exact = false;
    juce::var protocolVersion;
    juce::String clientName;
    juce::String role;
    juce::String text;
};

struct SessionStats
{
    int id = 0;
    juce::String peer;
    double openedMs = 0.0;
    double closedMs = -1.0;
    juce::String closeReason;

    HelloInfo hello;
    bool hasSelection = false;
    juce::String selectedChannel; // empty with hasSelection: the plug-in selected no channel
    int selectRequests = 0;
    int selectRejected = 0;

    std::uint64_t bytesReceived = 0;
    std::uint64_t framesReceived = 0; // every type
    double firstAudioMs = -1.0;
    int malformedAudio = 0;   // shorter than the audio header
    int unexpectedFrames = 0; // types only a host sends
    int unknownFrames = 0;
    bool protocolError = false;

    int pingsSent = 0;
    int pongs = 0;
    int unansweredPongs = 0; // a Pong with no Ping outstanding
    tools::RunningStats roundTripMs;
};

// The host's side of one connection, with no socket: bytes in, bytes out, and a clock
// passed in by the caller. The caller sends whatever takeOutput() returns.
class HostSession
{
public:
    using EventLog = std::function<void(const juce::String&)>;

    HostSession(int id, juce::String peer, const ChannelCatalog& catalog, double pingIntervalMs,
                ReceivedAudio::Sink sink, EventLog log, double nowMs);

    // False when the stream cannot be read any further; the connection must then be closed.
    bool receive(const void* data, std::size_t size, double nowMs);

    // Sends a Ping when one is due.
    void tick(double nowMs);
    double nextTickMs() const { return nextPingMs; }

    juce::MemoryBlock takeOutput();

    void close(const juce::String& reason, double nowMs);

    const SessionStats& stats() const { return sessionStats; }
    const AudioStats& audio() const { return receivedAudio.stats(); }

private:
    void handleFrame(FrameType type, const std::uint8_t* payload, std::size_t size, double nowMs);
    void handleHello(const std::uint8_t* payload, std::size_t size);
    void handleSelect(const std::uint8_t* payload, std::size_t size);
    void handleAudio(const std::uint8_t* payload, std::size_t size, double nowMs);
    void send(FrameType type, const juce::MemoryBlock& payload);
    void sendSelectResult(bool ok, const juce::var& channelId, const juce::String& error);
    void log(const juce::String& text) const;

    const ChannelCatalog& catalog;
    const double pingIntervalMs;
    EventLog eventLog;
    SessionStats sessionStats;
    ReceivedAudio receivedAudio;
    juce::MemoryBlock receiveBuffer;
    juce::MemoryBlock output;
    std::deque<double> pingsOutstanding;
    double nextPingMs;
};

} // namespace tessarin::ombrant::testhost
