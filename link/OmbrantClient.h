#pragma once

#include "link/ClientSession.h"
#include "link/DiscoveryService.h"
#include "link/DnsSdApi.h"
#include "link/FrameQueue.h"
#include "link/OmbrantProtocol.h"
#include "link/TcpConnection.h"
#include "link/WakeSignal.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tessarin::ombrant
{

// The plug-in's link to one intercom host. Its worker connects, sends and receives, thin around
// the session (the protocol and every decision) and one TCP connection; DNS-SD runs on the
// discovery service's thread, which the worker never waits on. The message thread and the audio
// thread only hand requests and frames over.
class OmbrantClient : public juce::Thread
{
public:
    using OpusQueuedFrame = tessarin::ombrant::OpusQueuedFrame;
    static constexpr size_t maxQueuedFrames = tessarin::ombrant::FrameQueue::maxQueuedFrames;
    static constexpr size_t payloadCapacity = tessarin::ombrant::FrameQueue::payloadCapacity;

    // Each step of a connection attempt gives up after this long.
    static constexpr double resolveTimeoutMs = 3000.0;
    static constexpr double lookupTimeoutMs = 3000.0;
    static constexpr int connectTimeoutMs = 3000;

    // The process's discovery service, shared with every other client.
    OmbrantClient();
    // Tests script DNS-SD through their own implementation of the seam, on a service of its own.
    explicit OmbrantClient(DnsSdApi& dnsSd);
    // Null: the process's discovery service.
    explicit OmbrantClient(DnsSdApi* dnsSd);
    // A client of the given service, which outlives it.
    explicit OmbrantClient(DiscoveryService& service);
    // Returns within a slice of the worker's wait, whatever DNS-SD is doing.
    ~OmbrantClient() override;

    // Starts the worker; on a running worker, retries a lost host and a failed browse at once.
    void startBrowsing();
    // The user's pick: connects now, closing any current connection, and keeps reconnecting.
    void connectToHost(const tessarin::ombrant::DiscoveredHost& host);
    // Drops the connection and stops reconnecting.
    void disconnect();
    bool isConnected() const;

    std::vector<tessarin::ombrant::DiscoveredHost> getHosts() const;
    std::vector<tessarin::ombrant::ChannelInfo> getChannels() const;
    // Bumped whenever the list changes, so a reader can tell without the lock or a copy.
    std::uint64_t hostsVersion() const { return hostsChanges.load(std::memory_order_acquire); }
    std::uint64_t channelsVersion() const
    {
        return channelsChanges.load(std::memory_order_acquire);
    }
    void selectChannel(const juce::String& channelId);
    juce::String getWantedChannel() const;

    // The host the project names: the same host keeps its connection, another one replaces it
    // at once and is connected as soon as it is announced.
    void setSavedHostName(const std::string& name);

    // Audio thread, wait-free: copies one encoded 48 kHz mono frame into the hand-off ring and
    // wakes the worker. False when it was dropped (larger than a slot, or the ring is full).
    bool queueAudioFrame(std::uint32_t sequence, const std::uint8_t* packet,
                         std::size_t size) noexcept;
    // The same for a frame with its own header fields; the frame is left as it was.
    bool queueAudioFrame(const OpusQueuedFrame& frame) noexcept;

    std::function<void()> onHostsChanged;
    std::function<void()> onChannelsChanged;
    std::function<void()> onConnectionChanged;

private:
    friend struct OmbrantClientProbe; // tests reach the queue and the worker's figures through it

    // A host request from the message thread; the latest one wins.
    struct HostRequest
    {
        enum class Kind
        {
            none,
            connect,
            restore,
            disconnect,
        };
        Kind kind = Kind::none;
        tessarin::ombrant::DiscoveredHost host;
    };

    using Subscribe =
        std::function<std::unique_ptr<DiscoveryService::Subscription>(DiscoveryService::Wake)>;
    struct DiscoveryChoice
    {
        Subscribe subscribe;
    };
    explicit OmbrantClient(DiscoveryChoice choice);
    static DiscoveryChoice borrowing(DnsSdApi& api);
    static DiscoveryChoice processWide();
    // Subscribes to discovery and starts the worker, if not done yet.
    void startWorker();

    // Under stateMutex: a request for another host than the last one empties the channel list
    // at once, since the list always belongs to the host being reached. True when it did.
    bool retargetLocked(const std::string& name);

    bool enqueue(const tessarin::ombrant::FrameHeader& header, const std::uint8_t* packet,
                 std::size_t size) noexcept;

    void run() override;
    void takeRequests(double nowMs);
    void absorbDiscovery(double nowMs);
    void advanceAttempt(double nowMs);
    void connect(const DiscoveryService::Resolution& resolved);
    bool attemptShouldStop() const;
    void exchange();
    void flush();
    void receive();
    void publish();
    void waitForWork();
    static double nowMs();

    void notifyHostsChanged();
    void notifyChannelsChanged();
    void notifyConnectionChanged();

    Subscribe subscribeToDiscovery;

    // Guards the requests and the state published by the worker.
    mutable std::mutex stateMutex;
    std::vector<tessarin::ombrant::DiscoveredHost> hosts;
    std::vector<tessarin::ombrant::ChannelInfo> channels;
    juce::String wantedChannelId;
    HostRequest hostRequest;
    std::string requestedHostName;  // the host the last request names; empty after disconnect
    bool hostChangePending = false; // a request waiting that ends the current connection
    std::optional<juce::String> selectRequest;
    bool refreshRequest = false;
    // Set with a host request, so an attempt under way gives up at once without the mutex.
    std::atomic<bool> hostRequestWaiting{false};
    // Read by the audio thread every block, so it is an atomic rather than state under the mutex.
    std::atomic<bool> connected{false};
    std::atomic<std::uint64_t> hostsChanges{0};
    std::atomic<std::uint64_t> channelsChanges{0};

    tessarin::ombrant::FrameQueue frameQueue;
    WakeSignal wake; // made readable by queued frames, requests and the destructor

    // Made when the worker starts; after `wake`, which its replies signal.
    std::unique_ptr<DiscoveryService::Subscription> discovery;

    // The worker's alone.
    tessarin::ombrant::ClientSession session;
    tessarin::ombrant::TcpConnection connection;
    std::vector<tessarin::ombrant::DiscoveredHost> knownHosts; // the service's list, as last told
    // The resolve of the attempt under way, with the worker's own deadline in case the service
    // is held up; and its answer once in.
    struct Resolving
    {
        std::uint64_t request = 0;
        double deadlineMs = 0.0;
    };
    std::optional<Resolving> resolving;
    std::optional<DiscoveryService::Resolution> resolved;
    std::vector<OpusQueuedFrame> batch;      // reused for every drain of the frame queue
    bool channelsHeldBack = false;           // a list not published while a host request waited
    std::atomic<size_t> receiveHighWater{0}; // largest receive buffer, for tests

    // Shared with posted notifications, which may run after the client is gone.
    struct Notifications;
    std::shared_ptr<Notifications> notifications;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(OmbrantClient)
};
} // namespace tessarin::ombrant
