#pragma once

#include "link/OmbrantProtocol.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace juce
{
class StreamingSocket;
}

// The plug-in's link to one intercom host. All network work runs on this thread;
// the message thread and the audio thread only hand requests and frames over.
class OmbrantClient : public juce::Thread
{
public:
    // One encoded 20 ms frame waiting to be sent.
    struct OpusQueuedFrame
    {
        std::int32_t sampleRate = 48000;
        std::uint16_t channels = 1;
        std::uint16_t frameSamples = 960;
        std::uint32_t sequence = 0;
        juce::MemoryBlock payload;
    };

    OmbrantClient();
    ~OmbrantClient() override;

    void startBrowsing();
    void connectToHost(const tessarin::ombrant::DiscoveredHost& host);
    void disconnect();
    bool isConnected() const;

    std::vector<tessarin::ombrant::DiscoveredHost> getHosts() const;
    std::vector<tessarin::ombrant::ChannelInfo> getChannels() const;
    void selectChannel(const juce::String& channelId);

    // Audio thread only.
    void queueAudioFrame(OpusQueuedFrame&& frame);

    std::function<void()> onHostsChanged;
    std::function<void()> onChannelsChanged;
    std::function<void()> onConnectionChanged;

private:
    void run() override;

    void notifyHostsChanged();
    void notifyChannelsChanged();
    void notifyConnectionChanged();
    void post(std::function<void()> OmbrantClient::*hook);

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

    std::mutex frameQueueMutex;
    std::vector<OpusQueuedFrame> frameQueue;
    juce::MemoryBlock receiveBuffer;

    // Posted notifications may arrive after destruction; they check this first.
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(OmbrantClient)
};
