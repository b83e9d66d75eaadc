#include "link/OmbrantClient.h"

#include <juce_events/juce_events.h>

using tessarin::ombrant::ChannelInfo;
using tessarin::ombrant::DiscoveredHost;

OmbrantClient::OmbrantClient() : juce::Thread("TessarinOmbrantClient") {}

OmbrantClient::~OmbrantClient()
{
    alive->store(false);
    disconnect();
    stopThread(2000);
}

void OmbrantClient::startBrowsing()
{
    notifyConnectionChanged();
    if (!isThreadRunning())
        startThread(juce::Thread::Priority::normal);
}

void OmbrantClient::connectToHost(const DiscoveredHost& host)
{
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        pendingHost = host;
        connectPending = true;
        disconnectPending = false;
    }
    notifyConnectionChanged();
    if (!isThreadRunning())
        startThread(juce::Thread::Priority::normal);
}

void OmbrantClient::disconnect()
{
    std::lock_guard<std::mutex> lock(stateMutex);
    connectPending = false;
    disconnectPending = true;
}

bool OmbrantClient::isConnected() const
{
    std::lock_guard<std::mutex> lock(stateMutex);
    return connected;
}

std::vector<DiscoveredHost> OmbrantClient::getHosts() const
{
    std::lock_guard<std::mutex> lock(stateMutex);
    return hosts;
}

std::vector<ChannelInfo> OmbrantClient::getChannels() const
{
    std::lock_guard<std::mutex> lock(stateMutex);
    return channels;
}

void OmbrantClient::selectChannel(const juce::String& channelId)
{
    std::lock_guard<std::mutex> lock(stateMutex);
    pendingChannelId = channelId;
    wantedChannelId = channelId;
    selectPending = true;
}

void OmbrantClient::queueAudioFrame(OpusQueuedFrame&& frame)
{
    std::lock_guard<std::mutex> lock(frameQueueMutex);
    if (frameQueue.size() > 64)
        frameQueue.erase(frameQueue.begin());
    frameQueue.push_back(std::move(frame));
}

void OmbrantClient::run()
{
    while (!threadShouldExit())
        wait(50);
}

void OmbrantClient::notifyHostsChanged() { post(&OmbrantClient::onHostsChanged); }
void OmbrantClient::notifyChannelsChanged() { post(&OmbrantClient::onChannelsChanged); }
void OmbrantClient::notifyConnectionChanged() { post(&OmbrantClient::onConnectionChanged); }

void OmbrantClient::post(std::function<void()> OmbrantClient::*hook)
{
    // Destruction runs on the message thread too, so the flag cannot change under the call.
    juce::MessageManager::callAsync([this, hook, flag = alive] {
        if (!flag->load())
            return;
        if (auto& callback = this->*hook)
            callback();
    });
}
