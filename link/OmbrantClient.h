#pragma once

#include "link/ClientSession.h"
#include "link/DnsSdApi.h"
#include "link/FrameQueue.h"
#include "link/HostResolver.h"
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

// The plug-in's link to one intercom host. All network work runs on this thread, thin around
// the session (the protocol and every decision), the resolver (DNS-SD) and one TCP connection;
// the message thread and the audio thread only hand requests and frames over.
class OmbrantClient : public juce::Thread
{
public:
    using OpusQueuedFrame = tessarin::ombrant::OpusQueuedFrame;
    static constexpr size_t maxQueuedFrames = tessarin::ombrant::FrameQueue::maxQueuedFrames;
    static constexpr size_t payloadCapacity = tessarin::ombrant::FrameQueue::payloadCapacity;

    // Each blocking step of a connection attempt gives up after this long.
    static constexpr double resolveTimeoutMs = 3000.0;
    static constexpr double lookupTimeoutMs = 3000.0;
    static constexpr int connectTimeoutMs = 3000;

    OmbrantClient();
    // Tests script DNS-SD through their own implementation of the seam.
    explicit OmbrantClient(DnsSdApi& dnsSd);
    // Null: the platform's own backend, owned by the client.
    explicit OmbrantClient(DnsSdApi* dnsSd);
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
    void selectChannel(const juce::String& channelId);
    juce::String getWantedChannel() const;

    // The host the project names: the same host keeps its connection, another one replaces it
    // and is connected as soon as it is announced.
    void setSavedHostName(const std::string& name);

    // Audio thread only. Takes the frame and, when spare storage is ready, leaves the caller's
    // frame holding an empty payload with room for the next packet.
    void queueAudioFrame(OpusQueuedFrame&& frame);
    // Audio thread only: queues one 48 kHz mono 20 ms packet; false when it was dropped.
    bool queueAudioFrame(std::uint32_t sequence, const std::uint8_t* packet,
                         std::size_t size) noexcept;
    // Audio thread only: swaps spare payload storage into `storage`; false when none is ready.
    bool takeSpareStorage(std::vector<std::uint8_t>& storage);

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

    OmbrantClient(std::unique_ptr<DnsSdApi> owned, DnsSdApi* api);

    void run() override;
    void takeRequests(double nowMs);
    void absorbDiscovery(double nowMs);
    void attempt(const tessarin::ombrant::DiscoveredHost& target);
    bool waitSlice(int maxMs);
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

    std::unique_ptr<DnsSdApi> ownedDnsSd;
    DnsSdApi& dnsSd;

    // Guards the requests and the state published by the worker.
    mutable std::mutex stateMutex;
    std::vector<tessarin::ombrant::DiscoveredHost> hosts;
    std::vector<tessarin::ombrant::ChannelInfo> channels;
    bool connected = false;
    juce::String wantedChannelId;
    HostRequest hostRequest;
    std::optional<juce::String> selectRequest;
    bool refreshRequest = false;
    // Set with a host request, so an attempt under way gives up at once without the mutex.
    std::atomic<bool> hostRequestWaiting{false};

    tessarin::ombrant::FrameQueue frameQueue;
    WakeSignal wake; // made readable by queued frames, requests and the destructor

    // The worker's alone.
    tessarin::ombrant::ClientSession session;
    tessarin::ombrant::HostResolver resolver;
    tessarin::ombrant::TcpConnection connection;
    std::vector<OpusQueuedFrame> batch;      // reused for every drain of the frame queue
    std::atomic<size_t> receiveHighWater{0}; // largest receive buffer, for tests

    // Shared with posted notifications, which may run after the client is gone.
    struct Notifications;
    std::shared_ptr<Notifications> notifications;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(OmbrantClient)
};
