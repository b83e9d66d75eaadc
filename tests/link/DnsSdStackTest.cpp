#include "support/AudioFeeder.h"
#include "support/MessagePump.h"
#include "support/ScriptedHost.h"

#include "link/BonjourDnsSd.h"
#include "link/OmbrantClient.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <ostream>

using namespace tessarin::ombrant;

// The client against the real DNS-SD daemon (scripts/dnssd-up.sh starts one on loopback).
// Every service name is unique to this process, so runs never collide.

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

// Each test runs on both backends: the native one the plug-in uses on this platform, and the
// dns_sd.h one (here through avahi's compatibility library) that macOS and Windows run.
struct Backend
{
    const char* name;
    std::function<std::unique_ptr<DnsSdApi>()> make;
};

void PrintTo(const Backend& backend, std::ostream* out)
{
    *out << backend.name;
}

class DnsSdStack : public ::testing::TestWithParam<Backend>
{
protected:
    void SetUp() override
    {
        ScriptedHost probe;
        ASSERT_TRUE(probe.registerService(uniqueName("probe"), 3000))
            << "no DNS-SD daemon answers (scripts/dnssd-up.sh starts one)";
        dns = GetParam().make();
    }

    // A client that has discovered `name`, wants "talk-1", and is connecting to it.
    std::unique_ptr<OmbrantClient> clientPicking(const std::string& name)
    {
        auto client = std::make_unique<OmbrantClient>(*dns);
        client->startBrowsing();
        EXPECT_TRUE(pumpUntil([&] { return hasHost(*client, name); }));
        client->selectChannel("talk-1");
        for (const auto& entry : client->getHosts())
            if (entry.name == name)
                client->connectToHost(entry);
        return client;
    }

    // The host's next connection opens with Hello, then the select for the wanted channel.
    static void expectHelloAndSelect(ScriptedHost& host, OmbrantClient& client)
    {
        ASSERT_TRUE(host.accept());
        auto hello = host.nextFrame();
        ASSERT_TRUE(hello && hello->is(FrameType::Hello));
        auto select = host.nextFrame();
        ASSERT_TRUE(select && select->is(FrameType::SelectChannel));
        EXPECT_EQ(select->payload, R"({"channelId":"talk-1"})");
        EXPECT_TRUE(pumpUntil([&] { return client.isConnected(); }));
    }

    std::unique_ptr<DnsSdApi> dns;
};
} // namespace

TEST_P(DnsSdStack, HostsAppearLeaveAndComeBackAtTheEnd)
{
    const std::string prefix = "ombrant-test-" + std::to_string(::getpid()) + "-list";
    ScriptedHost first, second;
    const auto firstName = uniqueName("list");
    const auto secondName = uniqueName("list");

    OmbrantClient client(*dns);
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

TEST_P(DnsSdStack, ConnectsSendsTheWishAndFollowsTheHostThroughRestarts)
{
    auto host = std::make_unique<ScriptedHost>();
    const auto name = uniqueName("connect");
    ASSERT_TRUE(host->registerService(name));
    auto client = clientPicking(name);
    expectHelloAndSelect(*host, *client);

    // Restarted on the same port faster than discovery notices: no new announcement.
    host->closeConnection();
    const double dropped = juce::Time::getMillisecondCounterHiRes();
    expectHelloAndSelect(*host, *client);
    EXPECT_LT(juce::Time::getMillisecondCounterHiRes() - dropped, 1000.0);

    // Restarted elsewhere under the same name: withdrawn, then announced on a new port.
    host->deregisterService();
    host.reset();
    auto restarted = std::make_unique<ScriptedHost>();
    ASSERT_TRUE(restarted->registerService(name));
    expectHelloAndSelect(*restarted, *client);
}

TEST_P(DnsSdStack, AHostThatStopsReadingIsLeftAndReachedAgain)
{
    ScriptedHost host;
    host.setReceiveBuffer(4096);
    const auto name = uniqueName("stalled");
    ASSERT_TRUE(host.registerService(name));
    auto client = clientPicking(name);
    expectHelloAndSelect(host, *client);

    AudioFeeder feeder(*client, 1200, 1);
    // The host reads nothing until the plug-in's send buffer is full and it lets go.
    ASSERT_TRUE(pumpUntil([&] { return !client->isConnected(); }, 20000));
    const double dropped = juce::Time::getMillisecondCounterHiRes();
    expectHelloAndSelect(host, *client);
    EXPECT_LT(juce::Time::getMillisecondCounterHiRes() - dropped, 1000.0);
    EXPECT_TRUE(host.nextFrameOf(FrameType::Audio));
}

INSTANTIATE_TEST_SUITE_P(Backends, DnsSdStack,
                         ::testing::Values(Backend{"Native", [] { return DnsSdApi::makeSystem(); }},
                                           Backend{"DnsSd", []
                                                   { return std::make_unique<BonjourDnsSd>(); }}),
                         [](const auto& test) { return std::string(test.param.name); });
