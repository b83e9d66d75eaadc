#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessarin::ombrant::bench
{

// Steady-clock nanoseconds: the one time base of senders and the receiver.
std::int64_t nowNs();

// The host end for measurements: one loopback listener, any number of connections, all read by
// one thread. Every frame carries two steady-clock times: when the kernel received it and when
// the thread read it. It only reads: no channel list or ping is sent, so the client's traffic is
// the audio alone.
class LoopbackReceiver
{
public:
    struct Arrival
    {
        int connection = 0; // in order of acceptance
        std::uint32_t sequence = 0;
        // When the frame's last byte entered the receiving socket, from the kernel's receive
        // timestamp. On loopback the sender's write delivers the bytes, so this is the moment of
        // the client's write, free of the receiver thread's own scheduling.
        std::int64_t socketNs = 0;
        // When the receiver thread read it.
        std::int64_t readNs = 0;
    };
    // Called on the receiver thread for every audio frame.
    using AudioHandler = std::function<void(const Arrival&)>;

    explicit LoopbackReceiver(AudioHandler handler = {});
    ~LoopbackReceiver();

    bool isListening() const { return listener >= 0; }
    std::uint16_t port() const { return listenPort; }

    int connections() const { return accepted.load(); }
    bool waitForConnections(int count, int timeoutMs);

    std::uint64_t audioFrames(int connection) const;
    bool waitForAudio(int connection, std::uint64_t count, int timeoutMs);

    // Frames missing between consecutive sequence numbers, over every connection; each
    // connection is expected to start at sequence 0.
    std::uint64_t sequenceGaps() const { return gaps.load(); }
    // Frames that arrived with a sequence at or below one already seen.
    std::uint64_t outOfOrder() const { return reordered.load(); }

    // Writes the bytes to every open connection, from the calling thread: a channel list or any
    // other frame a host would send. False when a write failed.
    bool sendToAll(const std::string& bytes);

    // CPU time the receiver thread has used, so a caller can leave it out of its own figures.
    double cpuSeconds() const;

private:
    struct Connection;

    void run();
    void acceptAll();
    void readAll(Connection& connection);
    void frameComplete(Connection& connection);

    AudioHandler onAudio;
    int listener = -1;
    int epollFd = -1;
    int stopFd = -1;
    std::uint16_t listenPort = 0;

    mutable std::mutex mutex;
    std::condition_variable progress;
    std::vector<std::unique_ptr<Connection>> open; // guarded by mutex for growth only
    std::atomic<int> accepted{0};
    std::atomic<std::uint64_t> gaps{0};
    std::atomic<std::uint64_t> reordered{0};
    std::thread thread;
};

} // namespace tessarin::ombrant::bench
