#pragma once

#include "link/DnsSdApi.h"
#include "link/OmbrantProtocol.h"
#include "link/WakeSignal.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// The plug-in's link to one intercom host. All network work runs on this thread;
// the message thread and the audio thread only hand requests and frames over.
class OmbrantClient : public juce::Thread
{
public:
    // One encoded 20 ms frame waiting to be sent. The payload is a vector rather than a
    // MemoryBlock because its capacity lets the audio thread refill recycled storage without
    // allocating.
    struct OpusQueuedFrame
    {
        std::int32_t sampleRate = 48000;
        std::uint16_t channels = 1;
        std::uint16_t frameSamples = 960;
        std::uint32_t sequence = 0;
        std::vector<std::uint8_t> payload;
    };

    static constexpr size_t maxQueuedFrames = 65;
    // Payload storage kept ready for the audio thread, topped up by the worker: enough for a
    // full queue, so a burst (an offline bounce) loses frames only to the queue bound.
    static constexpr size_t spareStorageTarget = maxQueuedFrames + 1;
    // A single 20 ms Opus frame is at most 1275 bytes plus its table-of-contents byte.
    static constexpr size_t payloadCapacity = 1276;

    OmbrantClient();
    // Tests script DNS-SD through their own implementation of the seam.
    explicit OmbrantClient(DnsSdApi& dnsSd);
    ~OmbrantClient() override;

    void startBrowsing();
    void connectToHost(const tessarin::ombrant::DiscoveredHost& host);
    void disconnect();
    bool isConnected() const;

    std::vector<tessarin::ombrant::DiscoveredHost> getHosts() const;
    std::vector<tessarin::ombrant::ChannelInfo> getChannels() const;
    void selectChannel(const juce::String& channelId);

    // The host the project names: connected to as soon as a browse reply announces it while
    // no connection is up or pending.
    void setSavedHostName(const std::string& name);

    // Audio thread only. Takes the frame and, when spare storage is ready, leaves the caller's
    // frame holding an empty payload with room for the next packet.
    void queueAudioFrame(OpusQueuedFrame&& frame);
    // Audio thread only: swaps spare payload storage into `storage`; false when none is ready.
    bool takeSpareStorage(std::vector<std::uint8_t>& storage);

    std::function<void()> onHostsChanged;
    std::function<void()> onChannelsChanged;
    std::function<void()> onConnectionChanged;

private:
    friend struct OmbrantClientProbe; // tests read the request flags through it

    void run() override;

    void waitForWork(DNSServiceRef browseRef);
    void pause();
    bool resolveHost(tessarin::ombrant::DiscoveredHost& target);
    bool lookupAddress(const std::string& hostTarget, std::string& address, double deadline);
    bool waitForReply(DNSServiceRef ref, const bool& finished, double deadline);
    bool connectSocket(const std::string& address, std::uint16_t port, double deadline);

    void connectStep(tessarin::ombrant::DiscoveredHost target);
    // One pass while a socket exists; `batch` is the worker's reusable drain vector.
    void connectedWork(std::vector<OpusQueuedFrame>& batch);
    void receive();
    bool handleReceivedFrames();
    void handleFrame(tessarin::ombrant::FrameType type, const std::uint8_t* payload, size_t size);
    void sendFrame(tessarin::ombrant::FrameType type, const juce::MemoryBlock& payload);
    void appendReceived(const void* data, size_t size);
    void discardReceived(size_t consumed);
    void clearReceived();
    void markDisconnected();
    void queueReselectIfNeeded(); // with stateMutex held
    void drainFrameQueue(std::vector<OpusQueuedFrame>& into);
    void recycleStorage(std::vector<OpusQueuedFrame>& sent);

    static void DNSSD_API browseReply(DNSServiceRef, DNSServiceFlags flags, uint32_t,
                                      DNSServiceErrorType error, const char* serviceName,
                                      const char* regType, const char* replyDomain, void* context);

    void notifyHostsChanged();
    void notifyChannelsChanged();
    void notifyConnectionChanged();
    void post(std::function<void()> OmbrantClient::*hook);

    DnsSdApi& dnsSd;

    mutable std::mutex stateMutex;
    std::vector<tessarin::ombrant::DiscoveredHost> hosts;
    std::vector<tessarin::ombrant::ChannelInfo> channels;
    bool connected = false;
    std::unique_ptr<juce::StreamingSocket> socket;
    tessarin::ombrant::DiscoveredHost pendingHost;
    bool connectPending = false;
    bool disconnectPending = false;
    juce::String pendingChannelId;
    juce::String wantedChannelId;
    bool selectPending = false;
    std::string savedHostName;

    std::mutex frameQueueMutex;
    std::vector<OpusQueuedFrame> frameQueue;
    std::vector<std::vector<std::uint8_t>> spareStorage; // guarded by frameQueueMutex
    juce::MemoryBlock receiveBuffer; // capacity; the first receivedBytes are data
    size_t receivedBytes = 0;
    WakeSignal frameWake;                    // made readable by queueAudioFrame and by requests
    std::atomic<size_t> receiveHighWater{0}; // largest receiveBuffer allocation, for tests

    // Posted notifications may arrive after destruction; they check this first.
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(OmbrantClient)
};
