#include "TimingHeadroom.h"

#include "link/DiscoveryService.h"
#include "link/OmbrantClient.h"
#include "support/MessagePump.h"
#include "support/ScriptedHost.h"
#include "support/StoppedDaemon.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

using namespace tessarin::ombrant;

// The process's discovery service against the real DNS-SD daemon, stopped with SIGSTOP: alive,
// so every call into it waits for D-Bus's 25 s. Stopping the daemon breaks every other test that
// uses it, so these run alone (tests/CMakeLists.txt), and each stop is as short as it can be.

namespace
{
// The watchdog resumes the daemon by then, whatever the test does.
constexpr int stopLimitMs = 20000;
// Destroying a client returns within this on the message thread, the daemon wedged or not.
const double promptMs = 500.0 * timingHeadroom;

std::string uniqueName(const char* tag)
{
    static int counter = 0;
    return "ombrant-test-" + std::to_string(::getpid()) + "-" + tag + "-" +
           std::to_string(++counter);
}

DiscoveredHost hostNamed(const std::string& name)
{
    DiscoveredHost host;
    host.name = name;
    return host;
}

std::optional<DiscoveredHost> listed(const OmbrantClient& client, const std::string& name)
{
    for (const auto& host : client.getHosts())
        if (host.name == name)
            return host;
    return std::nullopt;
}

// The discovery threads of this process that are inside a call waiting on the daemon.
int discoveryThreadsInTheDaemon()
{
    return StoppedDaemon::threadsWaitingOnIt(::getpid(), "OmbrantDNS-SD");
}

double destructionMs(std::unique_ptr<OmbrantClient>& client)
{
    const double start = juce::Time::getMillisecondCounterHiRes();
    client.reset();
    return juce::Time::getMillisecondCounterHiRes() - start;
}

class DaemonWedged : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ScriptedHost probe;
        ASSERT_TRUE(probe.registerService(uniqueName("probe"), 3000))
            << "no DNS-SD daemon answers (scripts/dnssd-up.sh starts one)";
        daemon = StoppedDaemon::daemonPid();
        ASSERT_GT(daemon, 0) << "/run/avahi-daemon/pid names no running avahi-daemon";
        ASSERT_EQ(DiscoveryService::stillRunning(), 0);
    }

    void TearDown() override
    {
        EXPECT_NE(StoppedDaemon::state(daemon), 'T') << "the daemon was left stopped";
        // Once the daemon answers, a thread left in it finishes and frees what it holds, before
        // the sanitizers look for leaks at exit.
        EXPECT_TRUE(pumpUntil([] { return DiscoveryService::stillRunning() == 0; }, 60000));
    }

    // Stops the daemon; the returned guard resumes it.
    std::unique_ptr<StoppedDaemon> stop()
    {
        auto stopped = std::make_unique<StoppedDaemon>(stopLimitMs, daemon);
        EXPECT_TRUE(stopped->engaged());
        return stopped;
    }

    pid_t daemon = 0;
};

// A frame every 20 ms, numbered as the audio thread numbers them: one the client refuses (its
// ring full behind a stalled worker) leaves a gap, as it does at a real host.
class Stream
{
public:
    Stream(OmbrantClient& client, ScriptedHost& receiver) : host(receiver)
    {
        feeder = std::thread(
            [this, &client]
            {
                while (feeding)
                {
                    OmbrantClient::OpusQueuedFrame frame;
                    frame.sequence = sent;
                    frame.payload.assign(60, 0x55);
                    if (!client.queueAudioFrame(frame))
                        ++refused;
                    ++sent;
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            });
    }

    ~Stream() { stop(); }

    void stop()
    {
        feeding = false;
        if (feeder.joinable())
            feeder.join();
    }

    // Reads what has arrived; returns once the host has been quiet for quietMs.
    void collect(int quietMs = 0)
    {
        for (const auto& f : host.framesUntilQuiet(quietMs))
            if (f.is(FrameType::Audio) && f.payload.size() >= 12)
            {
                const auto* b = reinterpret_cast<const std::uint8_t*>(f.payload.data() + 8);
                received.push_back(std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 |
                                   std::uint32_t(b[2]) << 8 | b[3]);
            }
    }

    // Streams for `ms`, reading as it goes.
    void runFor(int ms)
    {
        const double end = juce::Time::getMillisecondCounterHiRes() + ms;
        while (juce::Time::getMillisecondCounterHiRes() < end)
        {
            pumpMessages(20);
            collect();
        }
    }

    // Places where the received sequence does not go on by one, from 0.
    int gaps() const
    {
        int count = 0;
        std::uint32_t expected = 0;
        for (const auto sequence : received)
        {
            count += sequence != expected;
            expected = sequence + 1;
        }
        return count;
    }

    std::atomic<std::uint32_t> sent{0};
    std::atomic<int> refused{0};
    std::vector<std::uint32_t> received;

private:
    ScriptedHost& host;
    std::atomic<bool> feeding{true};
    std::thread feeder;
};

struct Phase
{
    const char* name;
    bool stopBeforeFirstClient; // else once the service browses
};

void PrintTo(const Phase& phase, std::ostream* out)
{
    *out << phase.name;
}

class DaemonWedgedPhases : public DaemonWedged, public ::testing::WithParamInterface<Phase>
{
};
} // namespace

// Twenty clients on the process's service, as twenty plug-in instances have, each picking a host
// nobody announces, go one by one while the service's thread is stuck in the daemon: stuck
// connecting to it when the daemon stopped before the first client came, in a resolve when it
// stopped once the browse was up.
TEST_P(DaemonWedgedPhases, TwentyClientsEachGoWithinTheBoundAndTheThreadFinishesAfterwards)
{
    ScriptedHost present;
    const auto presentName = uniqueName("present");
    ASSERT_TRUE(present.registerService(presentName));

    std::vector<std::unique_ptr<OmbrantClient>> clients;
    std::unique_ptr<StoppedDaemon> stopped;
    if (GetParam().stopBeforeFirstClient)
        stopped = stop();
    for (int i = 0; i < 20; ++i)
    {
        clients.push_back(std::make_unique<OmbrantClient>());
        clients.back()->startBrowsing();
    }
    if (!stopped)
    {
        ASSERT_TRUE(
            pumpUntil([&] { return listed(*clients.front(), presentName).has_value(); }, 10000));
        stopped = stop();
    }
    for (auto& client : clients)
        client->connectToHost(hostNamed(uniqueName("nowhere")));
    ASSERT_TRUE(pumpUntil([] { return discoveryThreadsInTheDaemon() == 1; }, 5000))
        << "the discovery thread never waited on the stopped daemon";

    double worst = 0.0, last = 0.0;
    for (size_t i = 0; i < clients.size(); ++i)
    {
        if (i + 1 == clients.size())
        {
            ASSERT_EQ(discoveryThreadsInTheDaemon(), 1) << "the last one must go while it waits";
        }
        const double took = destructionMs(clients[i]);
        EXPECT_LT(took, promptMs) << "client " << i;
        worst = std::max(worst, took);
        last = took;
    }
    // The last one stopped the service and left its thread waiting in the daemon.
    EXPECT_EQ(DiscoveryService::stillRunning(), 1);
    stopped.reset();
    EXPECT_TRUE(pumpUntil([] { return DiscoveryService::stillRunning() == 0; }, 30000));
    std::printf("%s: 20 clients destroyed, worst %.2f ms, the last %.2f ms\n", GetParam().name,
                worst, last);
}

INSTANTIATE_TEST_SUITE_P(Phases, DaemonWedgedPhases,
                         ::testing::Values(Phase{"StoppedBeforeTheFirstClient", true},
                                           Phase{"StoppedWhileBrowsing", false}),
                         [](const auto& test) { return std::string(test.param.name); });

// An established stream needs nothing of the daemon: it loses no frame while the daemon is
// stopped and something that does need it falls due (another instance picking a host, a
// refresh), and discovery picks up by itself once the daemon answers again.
TEST_F(DaemonWedged, AStreamLosesNoFrameAndDiscoveryComesBackByItself)
{
    ScriptedHost host;
    const auto name = uniqueName("stream");
    ASSERT_TRUE(host.registerService(name));
    ScriptedHost later;

    auto client = std::make_unique<OmbrantClient>();
    client->startBrowsing();
    ASSERT_TRUE(pumpUntil([&] { return listed(*client, name).has_value(); }, 10000));
    client->connectToHost(*listed(*client, name));
    ASSERT_TRUE(host.accept(5000));
    const auto hello = host.nextFrame();
    ASSERT_TRUE(hello && hello->is(FrameType::Hello));
    host.send(FrameType::Ready);
    ASSERT_TRUE(pumpUntil([&] { return client->isConnected(); }));

    Stream stream(*client, host);
    stream.runFor(500);
    ASSERT_EQ(discoveryThreadsInTheDaemon(), 0) << "waiting on a daemon that answers";
    std::unique_ptr<OmbrantClient> other;
    {
        const auto stopped = stop();
        other = std::make_unique<OmbrantClient>();
        other->connectToHost(hostNamed(uniqueName("elsewhere")));
        client->startBrowsing();
        ASSERT_TRUE(pumpUntil([] { return discoveryThreadsInTheDaemon() == 1; }, 5000))
            << "the discovery thread never waited on the stopped daemon";
        stream.runFor(3000);
        EXPECT_EQ(discoveryThreadsInTheDaemon(), 1);
        EXPECT_TRUE(client->isConnected());
        // Not the last subscriber: the service goes on for the streaming client.
        EXPECT_LT(destructionMs(other), promptMs);
    }

    const auto laterName = uniqueName("later");
    const double registered = juce::Time::getMillisecondCounterHiRes();
    ASSERT_TRUE(later.registerService(laterName));
    ASSERT_TRUE(pumpUntil([&] { return listed(*client, laterName).has_value(); }, 15000))
        << "discovery did not come back after the daemon resumed";
    const double listedAfterMs = juce::Time::getMillisecondCounterHiRes() - registered;

    stream.stop();
    stream.collect(300);
    EXPECT_TRUE(client->isConnected());
    EXPECT_EQ(stream.refused.load(), 0);
    EXPECT_EQ(stream.received.size(), stream.sent.load());
    EXPECT_EQ(stream.gaps(), 0);
    std::printf("stream: %u frames sent, %zu received, %d gap(s); a host registered after the "
                "daemon resumed listed %.0f ms after registering\n",
                stream.sent.load(), stream.received.size(), stream.gaps(), listedAfterMs);
}
