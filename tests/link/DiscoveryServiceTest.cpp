#include "TimingHeadroom.h"

#include "link/DiscoveryService.h"
#include "link/OmbrantClient.h"
#include "support/FakeDnsSd.h"
#include "support/MessagePump.h"
#include "support/ScriptedHost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

using namespace tessarin::ombrant;

// The discovery service on its own thread: one per process for every client, and never in the
// way of a client's stream or its destruction, whatever the daemon does.

namespace
{
double nowMs()
{
    return juce::Time::getMillisecondCounterHiRes();
}

DiscoveredHost hostNamed(const std::string& name)
{
    DiscoveredHost host;
    host.name = name;
    return host;
}

bool lists(const OmbrantClient& client, const std::string& name)
{
    const auto hosts = client.getHosts();
    return std::any_of(hosts.begin(), hosts.end(), [&](const auto& h) { return h.name == name; });
}

// How long destroying a client takes on the message thread, in ms.
double destructionMs(std::unique_ptr<OmbrantClient>& client)
{
    const double start = nowMs();
    client.reset();
    return nowMs() - start;
}

// A wedged daemon must hold up only the discovery thread; this is the bound on everything else.
const double promptMs = 500.0 * timingHeadroom;

bool allThreadsEnded()
{
    return pumpUntil([] { return DiscoveryService::stillRunning() == 0; }, 20000);
}
} // namespace

TEST(DiscoveryService, OneBrowseServesEveryClientAndALateOneHearsWhatIsKnown)
{
    FakeDnsSd dns;
    {
        DiscoveryService service([&dns] { return dns.lend(); });
        std::vector<std::unique_ptr<OmbrantClient>> clients;
        for (int i = 0; i < 8; ++i)
        {
            clients.push_back(std::make_unique<OmbrantClient>(service));
            clients.back()->startBrowsing();
        }
        dns.announce("Studio");
        for (auto& client : clients)
            EXPECT_TRUE(pumpUntil([&] { return lists(*client, "Studio"); }));
        EXPECT_EQ(dns.browseStarts(), 1);

        // The list is already there for one that comes later; nothing is browsed again.
        auto late = std::make_unique<OmbrantClient>(service);
        late->startBrowsing();
        EXPECT_TRUE(pumpUntil([&] { return lists(*late, "Studio"); }));
        EXPECT_EQ(dns.browseStarts(), 1);

        dns.withdraw("Studio");
        EXPECT_TRUE(pumpUntil([&] { return !lists(*late, "Studio"); }));
        clients.clear();
        late.reset();
    }
    // The last client stopped the service, and its thread cancelled everything it had started.
    EXPECT_TRUE(allThreadsEnded());
    EXPECT_EQ(dns.liveOperations(), 0);
    pumpMessages(1);
}

TEST(DiscoveryService, AWedgedDaemonHoldsUpNeitherTheStreamNorDestruction)
{
    FakeDnsSd dns;
    ScriptedHost host;
    dns.answerResolve("Studio", {"127.0.0.1", host.port()});
    {
        DiscoveryService service([&dns] { return dns.lend(); });
        auto client = std::make_unique<OmbrantClient>(service);
        dns.announce("Studio");
        client->startBrowsing();
        ASSERT_TRUE(pumpUntil([&] { return lists(*client, "Studio"); }));
        client->connectToHost(hostNamed("Studio"));
        ASSERT_TRUE(host.accept(5000));
        host.send(FrameType::Ready);
        ASSERT_TRUE(pumpUntil([&] { return client->isConnected(); }));

        // The browse ends, and its restart blocks in the daemon for as long as it is wedged.
        dns.wedge(true);
        dns.endBrowse();
        client->startBrowsing(); // a refresh: one more call for the service to block in
        ASSERT_TRUE(pumpUntil([&] { return dns.blockedCalls() > 0; }));

        // Meanwhile every frame of 2 s of audio reaches the host, in order and at once.
        std::uint32_t sequence = 0;
        std::vector<std::uint32_t> received;
        const auto collect = [&](int quietMs)
        {
            for (const auto& f : host.framesUntilQuiet(quietMs))
                if (f.is(FrameType::Audio) && f.payload.size() >= 12)
                {
                    const auto* b = reinterpret_cast<const std::uint8_t*>(f.payload.data() + 8);
                    received.push_back(std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 |
                                       std::uint32_t(b[2]) << 8 | b[3]);
                }
        };
        const double end = nowMs() + 2000.0;
        while (nowMs() < end)
        {
            OmbrantClient::OpusQueuedFrame frame;
            frame.sequence = sequence++;
            frame.payload.assign(60, 0x55);
            ASSERT_TRUE(client->queueAudioFrame(frame));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            collect(0);
        }
        collect(300);
        ASSERT_EQ(received.size(), sequence);
        for (std::uint32_t i = 0; i < sequence; ++i)
            ASSERT_EQ(received[i], i) << "a gap in the stream while the daemon was wedged";
        EXPECT_TRUE(client->isConnected());
        EXPECT_GT(dns.blockedCalls(), 0);

        // Destruction leaves the stuck thread to finish on its own.
        EXPECT_LT(destructionMs(client), promptMs);
        EXPECT_EQ(DiscoveryService::stillRunning(), 1);
    }
    dns.wedge(false);
    EXPECT_TRUE(allThreadsEnded());
    EXPECT_EQ(dns.liveOperations(), 0);
    pumpMessages(1);
}

TEST(DiscoveryService, ClientsDestroyedInEveryPhaseOfAWedgedDaemonReturnPromptly)
{
    FakeDnsSd dns;
    ScriptedHost host;
    dns.answerResolve("Studio", {"127.0.0.1", host.port()});
    dns.announce("Studio");
    DiscoveryService service([&dns] { return dns.lend(); });

    // Wedged before the first browse, during a resolve, and in a resolve that never answers:
    // twenty clients in all, the last of each round going while the thread is stuck.
    for (int round = 0; round < 4; ++round)
    {
        std::vector<std::unique_ptr<OmbrantClient>> clients;
        for (int i = 0; i < 5; ++i)
            clients.push_back(std::make_unique<OmbrantClient>(service));
        if (round == 0)
            dns.wedge(true);
        for (auto& client : clients)
            client->connectToHost(hostNamed(round == 2 ? "Nowhere" : "Studio"));
        if (round > 0)
            dns.wedge(true);
        ASSERT_TRUE(pumpUntil([&] { return dns.blockedCalls() > 0; }));
        for (auto& client : clients)
            EXPECT_LT(destructionMs(client), promptMs) << "round " << round;
        dns.wedge(false);
        ASSERT_TRUE(allThreadsEnded()) << "round " << round;
    }
    EXPECT_EQ(dns.liveOperations(), 0);
    pumpMessages(1);
}
