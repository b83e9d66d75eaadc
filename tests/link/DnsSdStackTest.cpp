#include "support/MessagePump.h"
#include "support/ScriptedHost.h"

#include "link/OmbrantClient.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>

// The client against the real DNS-SD daemon (scripts/dnssd-up.sh starts one on loopback).
// Every service name is unique to this process, so runs never collide.

using tessarin::ombrant::DiscoveredHost;
using tessarin::ombrant::FrameType;

namespace
{
std::string uniqueName(const char* tag)
{
    static int counter = 0;
    return "ombrant-test-" + std::to_string(::getpid()) + "-" + tag + "-" +
           std::to_string(++counter);
}

std::vector<std::string> ourHosts(const OmbrantClient& client, const std::string& prefix)
{
    std::vector<std::string> names;
    for (const auto& host : client.getHosts())
        if (host.name.rfind(prefix, 0) == 0)
            names.push_back(host.name);
    return names;
}

bool hasHost(const OmbrantClient& client, const std::string& name)
{
    const auto hosts = client.getHosts();
    return std::any_of(hosts.begin(), hosts.end(), [&](const auto& h) { return h.name == name; });
}

class DnsSdStack : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ScriptedHost probe;
        if (!probe.registerService(uniqueName("probe"), 3000))
            GTEST_SKIP() << "no DNS-SD daemon answers (run scripts/dnssd-up.sh)";
    }
};
} // namespace

TEST_F(DnsSdStack, HostsAppearLeaveAndComeBackAtTheEnd)
{
    const std::string prefix = "ombrant-test-" + std::to_string(::getpid()) + "-list";
    ScriptedHost first, second;
    const auto firstName = uniqueName("list");
    const auto secondName = uniqueName("list");

    OmbrantClient client;
    client.startBrowsing();
    ASSERT_TRUE(first.registerService(firstName));
    ASSERT_TRUE(pumpUntil([&] { return hasHost(client, firstName); }));
    ASSERT_TRUE(second.registerService(secondName));
    ASSERT_TRUE(pumpUntil([&] { return hasHost(client, secondName); }));

    first.deregisterService();
    ASSERT_TRUE(pumpUntil([&] { return !hasHost(client, firstName); }));
    EXPECT_EQ(ourHosts(client, prefix), (std::vector<std::string>{secondName}));

    ASSERT_TRUE(first.registerService(firstName));
    ASSERT_TRUE(pumpUntil([&] { return hasHost(client, firstName); }));
    EXPECT_EQ(ourHosts(client, prefix), (std::vector<std::string>{secondName, firstName}));
}

TEST_F(DnsSdStack, ConnectResolvesTheServiceAndSendsHelloThenThePendingSelect)
{
    ScriptedHost host;
    const auto name = uniqueName("connect");
    ASSERT_TRUE(host.registerService(name));

    OmbrantClient client;
    client.startBrowsing();
    ASSERT_TRUE(pumpUntil([&] { return hasHost(client, name); }));
    client.selectChannel("talk-1");
    for (const auto& entry : client.getHosts())
        if (entry.name == name)
            client.connectToHost(entry);

    ASSERT_TRUE(host.accept());
    auto hello = host.nextFrame();
    ASSERT_TRUE(hello && hello->is(FrameType::Hello));
    auto select = host.nextFrame();
    ASSERT_TRUE(select && select->is(FrameType::SelectChannel));
    EXPECT_EQ(select->payload, R"({"channelId":"talk-1"})");
    EXPECT_TRUE(pumpUntil([&] { return client.isConnected(); }));
}

TEST_F(DnsSdStack, AMissingServiceFailsWithinTheResolveDeadline)
{
    OmbrantClient client;
    int notifications = 0;
    client.onConnectionChanged = [&] { ++notifications; };
    DiscoveredHost missing;
    missing.name = uniqueName("missing");
    const auto started = juce::Time::getMillisecondCounterHiRes();
    client.connectToHost(missing);
    // connectToHost, the step's start, its failure.
    ASSERT_TRUE(pumpUntil([&] { return notifications >= 3; }, 8000));
    const auto elapsed = juce::Time::getMillisecondCounterHiRes() - started;
    EXPECT_FALSE(client.isConnected());
    EXPECT_GE(elapsed, 2900.0);
    EXPECT_LT(elapsed, 4500.0);
}
