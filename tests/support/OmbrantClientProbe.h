#pragma once

#include "link/OmbrantClient.h"

#include <string>
#include <vector>

namespace tessarin::ombrant
{

// The one friend of OmbrantClient: lets tests reach the queue and the pending requests.
struct OmbrantClientProbe
{
    static std::vector<OmbrantClient::OpusQueuedFrame> drain(OmbrantClient& client)
    {
        std::vector<OmbrantClient::OpusQueuedFrame> batch;
        client.frameQueue.drain(
            [&](const auto& slot)
            {
                OmbrantClient::OpusQueuedFrame frame;
                frame.sequence = slot.sequence;
                frame.payload.assign(slot.payload.begin(), slot.payload.begin() + slot.size);
                batch.push_back(std::move(frame));
            });
        return batch;
    }

    static size_t queuedFrames(OmbrantClient& client) { return client.frameQueue.size(); }

    // The host request waiting for the worker: "connect:NAME", "restore:NAME", "disconnect" or "".
    static std::string hostRequest(OmbrantClient& client)
    {
        std::lock_guard<std::mutex> lock(client.stateMutex);
        using Kind = OmbrantClient::HostRequest::Kind;
        switch (client.hostRequest.kind)
        {
        case Kind::connect:
            return "connect:" + client.hostRequest.host.name;
        case Kind::restore:
            return "restore:" + client.hostRequest.host.name;
        case Kind::disconnect:
            return "disconnect";
        case Kind::none:
            break;
        }
        return {};
    }

    static size_t receiveHighWater(OmbrantClient& client) { return client.receiveHighWater.load(); }

    // The worker's link socket. Read it only after isConnected() has been seen true (which
    // orders the read after the worker's connect) and use it only while that connection lasts.
    static SocketHandle linkSocket(OmbrantClient& client) { return client.connection.fd(); }
};
} // namespace tessarin::ombrant
