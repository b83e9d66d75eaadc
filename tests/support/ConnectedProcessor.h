#pragma once

#include "plugin/PluginProcessor.h"
#include "support/FakeDnsSd.h"
#include "support/ScriptedHost.h"

#include <memory>
#include <string>
#include <vector>

namespace tessarin::ombrant
{

// A processor whose client is connected, through scripted DNS-SD, to a scripted host on
// loopback, with Transmit on: the whole capture path from processBlock to the socket.
class ConnectedProcessor
{
public:
    struct AudioFrame
    {
        std::uint32_t sequence = 0;
        std::int32_t sampleRate = 0;
        std::uint16_t channels = 0;
        std::uint16_t frameSamples = 0;
        std::string packet;
    };

    ConnectedProcessor(double sampleRate, int maximumBlock);
    ~ConnectedProcessor();

    bool isReady() const { return ready; }
    TessarinOmbrantProcessor& processor() { return *instance; }
    ScriptedHost& host() { return scriptedHost; }

    // Audio frames the host has received, waiting up to timeoutMs for `count` of them in all.
    const std::vector<AudioFrame>& receiveAudio(size_t count, int timeoutMs = 3000);
    const std::vector<AudioFrame>& received() const { return audio; }

private:
    FakeDnsSd dns;
    ScriptedHost scriptedHost;
    std::unique_ptr<TessarinOmbrantProcessor> instance;
    std::vector<AudioFrame> audio;
    bool ready = false;
};
} // namespace tessarin::ombrant
