#pragma once

#include "link/FrameCodec.h"
#include "link/OmbrantProtocol.h"
#include "link/ReceiveBuffer.h"
#include "link/RetrySchedule.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tessarin::ombrant
{

// Every decision of the link, with no socket, no thread and no DNS-SD: which host to reach and
// when to try again, what to say to the host and what its frames mean. The worker feeds it
// events and bytes, with the time, and carries out what it asks for: it sends output(), closes
// the connection when the phase is no longer `connected`, and starts an attempt when
// attemptDue() names a host.
class ClientSession
{
public:
    enum class Phase
    {
        idle,       // no host chosen
        waiting,    // a host is chosen; the next attempt is scheduled
        connecting, // an attempt is under way
        connected,  // the TCP connection is up
    };

    enum class Failure
    {
        resolveFailed,
        lookupFailed,
        connectFailed,
        closedByHost,
        readFailed, // a reset, or a dead peer found by keepalive
        sendFailed, // includes a send buffer that could not take a whole frame
        protocolError,
        hostSilent,  // no frame at all came back after the Hello
        pathStalled, // sent bytes went unacknowledged for too long
    };

    // A connection that reached the host's Ready or ChannelList and lasted this long resets the
    // retry schedule when it drops.
    static constexpr double healthyConnectionMs = 10000.0;
    // A host that has sent no whole frame this long after the Hello is not listening: a hung
    // program, or some other service on the port.
    static constexpr double handshakeTimeoutMs = 10000.0;
    // A drop this soon after an Error is the host closing on purpose, so it is not pressed
    // again soon; a drop long after one is a fault of the path like any other.
    static constexpr double errorBeforeCloseMs = 2000.0;

    explicit ClientSession(std::uint32_t jitterSeed);

    //==============================================================================
    // The user's and the project's choices

    // The user picked this host: a fresh attempt at once with the schedule reset, closing any
    // current connection, even to the same host.
    void connectTo(const DiscoveredHost& host, double nowMs);
    // The project names this host. The same host changes nothing; another one ends the current
    // connection, and is tried at once if listed, else when it is announced.
    void restoreHost(const std::string& name, const std::optional<DiscoveredHost>& listed,
                     double nowMs);
    // No host any more: the connection ends and nothing is retried.
    void disconnect();
    // Try again at once, with the schedule reset.
    void refresh(double nowMs);
    // The channel the user wants; the request goes out at once when connected.
    void selectChannel(const juce::String& id);

    //==============================================================================
    // Discovery

    void hostAnnounced(const DiscoveredHost& host, double nowMs);
    void hostWithdrawn(const std::string& name);

    //==============================================================================
    // Attempts and the connection

    // The host to try now, if an attempt is due.
    std::optional<DiscoveredHost> attemptDue(double nowMs) const;
    // When the next attempt is due (for the worker's wait), if one is scheduled and possible.
    std::optional<double> nextAttemptMs() const;
    void attemptStarted(double nowMs);
    void attemptFailed(Failure failure, double nowMs);
    // The worker gave up an attempt to act on a new request; no step of the schedule is used.
    void attemptAbandoned(double nowMs);
    // The TCP connection is up: Hello, then the wanted channel's select, go out first.
    void connectionOpened(double nowMs);
    // The connection broke; a new attempt is scheduled.
    void connectionLost(Failure failure, double nowMs);

    // Time-driven decisions, called on every pass of the worker.
    void tick(double nowMs);
    // When tick() next has something to decide, if anything.
    std::optional<double> nextTimerMs() const;

    // Bytes from the host. False on a stream that cannot be read further (the connection has
    // then been dropped with protocolError).
    bool receive(const void* data, std::size_t size, double nowMs);
    // Appends one audio frame to the output; ignored when not connected.
    void appendAudio(const FrameCodec::AudioHeader& header, const std::uint8_t* packet,
                     std::size_t size);

    // Bytes to send, in order; the worker sends them in one write and then calls outputSent().
    const std::vector<std::uint8_t>& output() const noexcept { return out; }
    void outputSent();

    //==============================================================================
    // State, for publishing to the other threads

    Phase phase() const noexcept { return currentPhase; }
    bool isConnected() const noexcept { return currentPhase == Phase::connected; }
    const std::vector<ChannelInfo>& channels() const noexcept { return channelList; }
    const juce::String& wantedChannel() const noexcept { return wantedChannelId; }
    const ReceiveBuffer& receiveBuffer() const noexcept { return received; }

    // What changed since the last call, for the notifications.
    struct Changes
    {
        bool channels = false;
        bool connection = false;
    };
    Changes takeChanges() noexcept;

private:
    void handleFrame(FrameType type, const std::uint8_t* payload, std::size_t size, double nowMs);
    void reconcileSelection();
    void sendSelect(const juce::String& id);
    void appendFrame(FrameType type, const void* payload, std::size_t size);
    void endConnection();
    void clearChannels();
    void scheduleNext(double nowMs);

    RetrySchedule schedule;
    Phase currentPhase = Phase::idle;
    DiscoveredHost target; // name empty when no host is chosen
    bool targetListed = false;
    double nextAttemptAt = 0.0;

    // The current connection
    double openedAt = 0.0;
    bool hostReady = false;                  // Ready or ChannelList seen
    bool listReceived = false;               // a ChannelList seen
    bool hostSpoke = false;                  // any whole frame seen
    std::optional<double> lastErrorAt;       // when the host last sent Error
    std::optional<juce::String> lastRequest; // last select sent; empty string is the null form
    ReceiveBuffer received;

    std::vector<ChannelInfo> channelList;
    juce::String wantedChannelId;
    bool selectPending = false;

    std::vector<std::uint8_t> out;
    Changes changes;
};

} // namespace tessarin::ombrant
