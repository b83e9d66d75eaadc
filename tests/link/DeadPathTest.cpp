#if defined(__linux__)

#include "TimingHeadroom.h"

#include "link/OmbrantClient.h"
#include "support/AudioFeeder.h"
#include "support/FakeDnsSd.h"
#include "support/MessagePump.h"
#include "support/NetNamespace.h"
#include "support/OmbrantClientProbe.h"
#include "support/ScriptedHost.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

using namespace tessarin::ombrant;

// A path that dies under a stream, for real (Linux: network namespaces): the host runs in a network
// namespace behind a veth pair, and the namespace's end of the pair goes down while audio is
// flowing.
TEST(DeadPath, StreamingClientLeavesTheConnectionTenSecondsAfterThePathDies)
{
    if (const auto why = NetNamespace::unavailableReason(); !why.empty())
        GTEST_SKIP() << why;
    struct Case
    {
        const char* what;
        int kernelLimitMs; // the socket's own retransmission limit; 0 leaves the link's
    };
    const std::vector<Case> cases{
        {"the link's own socket settings", 0},
        // As where the system checks its limit only at its next backed-off retransmission,
        // seconds late: only the unacknowledged bytes tell in time.
        {"the system's retransmission limit far off", 30000},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        NetNamespace net;
        std::unique_ptr<ScriptedHost> host;
        net.runInside([&] { host = std::make_unique<ScriptedHost>(net.insideIpv4()); });

        FakeDnsSd dns;
        dns.answerResolve("Far", {net.insideIpv4(), host->port()});
        OmbrantClient client(dns);
        client.startBrowsing();
        dns.announce("Far");
        DiscoveredHost far;
        far.name = "Far";
        client.connectToHost(far);
        ASSERT_TRUE(host->accept());
        ASSERT_TRUE(host->nextFrameOf(FrameType::Hello));
        host->send(FrameType::ChannelList, R"({"channels":[{"id":"a","name":"A"}]})");
        ASSERT_TRUE(pumpUntil([&] { return client.isConnected(); }));
        if (c.kernelLimitMs > 0)
        {
            const int limit = c.kernelLimitMs;
            ASSERT_EQ(::setsockopt(OmbrantClientProbe::linkSocket(client), IPPROTO_TCP,
                                   TCP_USER_TIMEOUT, &limit, sizeof(limit)),
                      0);
        }

        // Opus-sized frames every 20 ms, acknowledged all along until the cut.
        AudioFeeder feeder(client, 80, 20);
        for (int i = 0; i < 50; ++i)
            ASSERT_TRUE(host->nextFrameOf(FrameType::Audio)) << "frame " << i;

        using Clock = std::chrono::steady_clock;
        net.setInsideLinkUp(false);
        const auto cutAt = Clock::now();
        ASSERT_TRUE(pumpUntil([&] { return !client.isConnected(); }, 40000));
        const double leftAfterMs =
            std::chrono::duration<double, std::milli>(Clock::now() - cutAt).count();

        // Not while a late ACK could still be a slow path; and soon after ten seconds.
        EXPECT_GE(leftAfterMs, 9000.0);
        EXPECT_LT(leftAfterMs, 10000.0 + 1000.0 * timingHeadroom);
    }
}

#endif
