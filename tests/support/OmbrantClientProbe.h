#pragma once

#include "link/OmbrantClient.h"

#include <string>
#include <vector>

// The one friend of OmbrantClient: lets tests reach worker-side members without a worker.
struct OmbrantClientProbe
{
    static std::vector<OmbrantClient::OpusQueuedFrame> drain(OmbrantClient& client)
    {
        std::vector<OmbrantClient::OpusQueuedFrame> batch;
        client.drainFrameQueue(batch);
        return batch;
    }

    struct Requests
    {
        bool connectPending = false;
        bool disconnectPending = false;
        std::string pendingHostName;
    };

    static Requests requests(OmbrantClient& client)
    {
        std::lock_guard<std::mutex> lock(client.stateMutex);
        return {client.connectPending, client.disconnectPending, client.pendingHost.name};
    }

    static juce::String wantedChannel(OmbrantClient& client)
    {
        std::lock_guard<std::mutex> lock(client.stateMutex);
        return client.wantedChannelId;
    }

    static size_t receiveHighWater(OmbrantClient& client) { return client.receiveHighWater.load(); }

    static size_t queuedFrames(OmbrantClient& client)
    {
        std::lock_guard<std::mutex> lock(client.frameQueueMutex);
        return client.frameQueue.size();
    }

    static void drainInto(OmbrantClient& client, std::vector<OmbrantClient::OpusQueuedFrame>& batch)
    {
        client.drainFrameQueue(batch);
    }
};
