#pragma once

#include "link/OmbrantClient.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace tessarin::ombrant
{

// Feeds a client audio frames from a thread of its own, as the audio thread does while Transmit
// is on: only while the client says it is connected.
class AudioFeeder
{
public:
    AudioFeeder(OmbrantClient& client, size_t payloadBytes, int periodMs)
        : thread(
              [this, &client, payloadBytes, periodMs]
              {
                  std::uint32_t sequence = 0;
                  while (feeding)
                  {
                      OmbrantClient::OpusQueuedFrame frame;
                      frame.sequence = sequence++;
                      frame.payload.assign(payloadBytes, 0x55);
                      if (client.isConnected())
                          client.queueAudioFrame(std::move(frame));
                      std::this_thread::sleep_for(std::chrono::milliseconds(periodMs));
                  }
              })
    {
    }

    ~AudioFeeder()
    {
        feeding = false;
        thread.join();
    }

private:
    std::atomic<bool> feeding{true};
    std::thread thread;
};
} // namespace tessarin::ombrant
