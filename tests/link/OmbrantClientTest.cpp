#include "TimingHeadroom.h"

#include "link/FrameCodec.h"
#include "link/SocketSend.h"
#include "support/AudioFeeder.h"
#include "support/FakeDnsSd.h"
#include "support/LoopbackSocket.h"
#include "support/MessagePump.h"
#include "support/OmbrantClientProbe.h"
#include "support/ScriptedHost.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <csignal>
#include <functional>
#include <memory>
#include <thread>

using namespace tessarin::ombrant;

// The worker around the session: real loopback sockets, scripted DNS-SD. What the session
// decides is tested in ClientSessionTest; here, that the decisions reach the wire and the
// notifications, and that the worker survives every stage.

using tessarin::ombrant::ChannelInfo;
using tessarin::ombrant::DiscoveredHost;
using tessarin::ombrant::FrameCodec;
using tessarin::ombrant::FrameType;
using BrowseKind = DnsSdApi::BrowseEvent::Kind;

namespace
{
DiscoveredHost hostNamed(const std::string& name, const std::string& domain = "local.")
{
    DiscoveredHost host;
    host.name = name;
    host.domain = domain;
    return host;
}

std::string text(const juce::MemoryBlock& block)
{
    return block.toString().toStdString();
}

std::string selectPayload(const std::string& id)
{
    return text(FrameCodec::makeSelectChannelPayload(juce::String::fromUTF8(id.c_str())));
}

std::string channelList(const std::vector<std::string>& ids)
{
    std::string json = "{\"channels\":[";
    for (size_t i = 0; i < ids.size(); ++i)
        json += (i > 0 ? "," : "") + std::string("{\"id\":\"") + ids[i] + "\",\"name\":\"Ch " +
                ids[i] + "\"}";
    return json + "]}";
}

std::vector<std::string> idsOf(const std::vector<ChannelInfo>& channels)
{
    std::vector<std::string> ids;
    for (const auto& channel : channels)
        ids.push_back(channel.id);
    return ids;
}

std::vector<std::string> namesOf(const std::vector<DiscoveredHost>& hosts)
{
    std::vector<std::string> names;
    for (const auto& host : hosts)
        names.push_back(host.name + "@" + host.domain);
    return names;
}

double nowMs()
{
    return juce::Time::getMillisecondCounterHiRes();
}

// Runs everything already posted to the message thread: a marker posted now runs after it.
bool deliverQueued()
{
    auto done = std::make_shared<std::atomic<bool>>(false);
    juce::MessageManager::callAsync([done] { done->store(true); });
    return pumpUntil([&] { return done->load(); }, 10000);
}

// A client on scripted DNS-SD that resolves "Studio" to a scripted host on loopback, with
// counters on its three notifications.
struct ClientRig
{
    struct Counts
    {
        int hosts = 0, channels = 0, connection = 0;
    };

    FakeDnsSd dns;
    ScriptedHost host;
    std::unique_ptr<OmbrantClient> client;
    Counts counts;

    explicit ClientRig(bool start = true)
    {
        dns.answerResolve("Studio", {"127.0.0.1", host.port()});
        client = std::make_unique<OmbrantClient>(dns);
        client->onHostsChanged = [this] { ++counts.hosts; };
        client->onChannelsChanged = [this] { ++counts.channels; };
        client->onConnectionChanged = [this] { ++counts.connection; };
        if (start)
            client->startBrowsing();
    }

    ~ClientRig()
    {
        client.reset();
        pumpMessages(1);
    }

    // Waits for the client's (next) connection and consumes its Hello.
    ::testing::AssertionResult accepted(int timeoutMs = 5000)
    {
        if (!host.accept(timeoutMs))
            return ::testing::AssertionFailure() << "the client never connected";
        auto hello = host.nextFrame();
        if (!hello || !hello->is(FrameType::Hello))
            return ::testing::AssertionFailure() << "the first frame was not Hello";
        if (hello->payload != text(FrameCodec::makeHelloPayload()))
            return ::testing::AssertionFailure() << "Hello payload " << hello->payload;
        if (!pumpUntil([this] { return client->isConnected(); }))
            return ::testing::AssertionFailure() << "connected never became true";
        return ::testing::AssertionSuccess();
    }

    ::testing::AssertionResult connect()
    {
        client->connectToHost(hostNamed("Studio"));
        return accepted();
    }

    // Everything the client sends until it goes quiet, with the notifications delivered.
    std::vector<ScriptedHost::Frame> settle()
    {
        auto frames = host.framesUntilQuiet(250);
        pumpMessages(30);
        return frames;
    }

    // The select requests the client sends: `count` of them however slow it is, then any more
    // that come before it goes quiet.
    std::vector<std::string> selects(size_t count)
    {
        std::vector<std::string> found;
        while (found.size() < count)
        {
            const auto frame = host.nextFrameOf(FrameType::SelectChannel, 10000);
            if (!frame)
                break;
            found.push_back(frame->payload);
        }
        for (const auto& frame : host.framesUntilQuiet(250))
            if (frame.is(FrameType::SelectChannel))
                found.push_back(frame.payload);
        return found;
    }
};

// A listener whose accept queue is full, so that a further connect hangs in its handshake.
struct BlackholeListener
{
    SocketRuntime sockets;
    SocketHandle listener = invalidSocket;
    SocketHandle filler = invalidSocket;
    std::uint16_t port = 0;

    BlackholeListener()
    {
        listener = bindLoopback(port);
        ::listen(listener, 0);
        filler = ::socket(AF_INET, SOCK_STREAM, 0);
        connectLoopback(filler, port);
    }
    ~BlackholeListener()
    {
        closeSocket(filler);
        closeSocket(listener);
    }
};
} // namespace

//==============================================================================
// Discovery

TEST(OmbrantClientDiscovery, BrowseRepliesMaintainTheHostList)
{
    struct Event
    {
        std::string name;
        bool add;
        const char* domain;
    };
    struct Case
    {
        const char* what;
        std::vector<Event> events;
        std::vector<std::string> hosts;
    };
    const std::vector<Case> cases{
        {"order of first appearance",
         {{"A", true, "local."}, {"B", true, "local."}},
         {"A@local.", "B@local."}},
        {"a second add only rewrites the domain",
         {{"A", true, "local."}, {"B", true, "local."}, {"A", true, "example."}},
         {"A@example.", "B@local."}},
        {"a host that comes back goes to the end",
         {{"A", true, "local."},
          {"B", true, "local."},
          {"A", false, "local."},
          {"A", true, "local."}},
         {"B@local.", "A@local."}},
        {"removing an unknown name changes nothing",
         {{"A", true, "local."}, {"Z", false, "local."}},
         {"A@local."}},
        {"an empty reply domain means local.", {{"A", true, ""}}, {"A@local."}},
        {"names differing in case are different hosts",
         {{"Studio", true, "local."}, {"studio", true, "local."}},
         {"Studio@local.", "studio@local."}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        ClientRig rig;
        ASSERT_TRUE(pumpUntil([&] { return rig.dns.browseStarted(); }));
        for (const auto& e : c.events)
            rig.dns.rawBrowseEvent(
                {e.add ? BrowseKind::added : BrowseKind::removed, e.name, e.domain});
        ASSERT_TRUE(pumpUntil([&] { return namesOf(rig.client->getHosts()) == c.hosts; }))
            << "hosts: " << ::testing::PrintToString(namesOf(rig.client->getHosts()));
        ASSERT_TRUE(pumpUntil([&] { return rig.counts.hosts >= 1; }));
    }
}

TEST(OmbrantClientDiscovery, ABrowseThatCannotStartIsRetriedAndConnectingStillWorks)
{
    ClientRig rig(false);
    rig.dns.failBrowse(true);
    rig.client->startBrowsing();
    // One from startBrowsing, and the failure; both may arrive as one.
    ASSERT_TRUE(pumpUntil([&] { return rig.counts.connection >= 1; }));
    EXPECT_TRUE(rig.connect());

    rig.dns.announce("Booth");
    pumpMessages(100);
    EXPECT_TRUE(rig.client->getHosts().empty());
    rig.dns.failBrowse(false);
    // The schedule's first steps are 0.5 s and 1 s.
    ASSERT_TRUE(pumpUntil([&] { return !rig.client->getHosts().empty(); }, 10000));
    EXPECT_EQ(namesOf(rig.client->getHosts()), std::vector<std::string>{"Booth@local."});
}

TEST(OmbrantClientDiscovery, AnEndedBrowseRestartsAndForgetsOnlyHostsItNoLongerSees)
{
    ClientRig rig;
    rig.dns.announce("A");
    rig.dns.announce("B");
    ASSERT_TRUE(pumpUntil([&] { return rig.client->getHosts().size() == 2; }));
    const int startsBefore = rig.dns.browseStarts();

    // The daemon restarts: the browse ends; B went away meanwhile.
    const double ended = nowMs();
    rig.dns.setSilent(true);
    rig.dns.endBrowse();
    rig.dns.withdraw("B");
    rig.dns.setSilent(false);
    ASSERT_TRUE(pumpUntil([&] { return rig.dns.browseStarts() > startsBefore; }, 10000));

    // Both stay listed at first; B goes once the new browse has had 5 s to announce it.
    pumpMessages(1000);
    EXPECT_EQ(rig.client->getHosts().size(), 2u);
    ASSERT_TRUE(pumpUntil([&] { return rig.client->getHosts().size() == 1; }, 20000));
    // Timed from before the restart, so that a slow start of this thread cannot shorten it.
    EXPECT_GE(nowMs() - ended, HostResolver::staleAfterRestartMs);
    EXPECT_EQ(namesOf(rig.client->getHosts()), std::vector<std::string>{"A@local."});
}

TEST(OmbrantClientDiscovery, ResolveUsesLocalDomainWhenTheHostHasNone)
{
    ClientRig rig;
    rig.dns.answerResolve("Bare", {"127.0.0.1", rig.host.port()});
    rig.client->connectToHost(hostNamed("Bare", ""));
    ASSERT_TRUE(rig.host.accept());
    const auto calls = rig.dns.resolveCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].name, "Bare");
    EXPECT_EQ(calls[0].domain, "local.");
}

TEST(OmbrantClientDiscovery, RemovingTheConnectedHostLeavesTheConnection)
{
    ClientRig rig;
    rig.dns.announce("Studio");
    ASSERT_TRUE(rig.connect());
    rig.dns.withdraw("Studio");
    ASSERT_TRUE(pumpUntil([&] { return rig.client->getHosts().empty(); }));
    rig.settle();
    EXPECT_TRUE(rig.client->isConnected());
    EXPECT_FALSE(rig.host.peerClosed(100));
}

//==============================================================================
// Connecting

TEST(OmbrantClientConnect, ConnectOutcomesAndRetries)
{
    struct Case
    {
        const char* what;
        std::function<void(ClientRig&)> script;
        bool connects;
    };
    const std::vector<Case> cases{
        {"resolved to an address", [](ClientRig&) {}, true},
        {"resolved to a name whose address DNS-SD answers",
         [](ClientRig& rig)
         {
             rig.dns.answerResolve("Studio", {"studio-box.local.", rig.host.port()});
             rig.dns.answerAddress("studio-box.local.", "127.0.0.1");
         },
         true},
        {"an IPv6 address that refuses, then the IPv4 one",
         [](ClientRig& rig)
         {
             rig.dns.answerResolve("Studio", {"studio-box.local.", rig.host.port()});
             rig.dns.answerAddresses("studio-box.local.", {"::1", "127.0.0.1"});
         },
         true},
        {"resolve reports an error",
         [](ClientRig& rig) {
             rig.dns.answerResolve("Studio", {"127.0.0.1", rig.host.port(), false});
         },
         false},
        {"resolve gives port 0",
         [](ClientRig& rig) {
             rig.dns.answerResolve("Studio", {"127.0.0.1", 0});
         },
         false},
        {"resolve gives no host target",
         [](ClientRig& rig) {
             rig.dns.answerResolve("Studio", {"", rig.host.port()});
         },
         false},
        {"nobody listens on the port", [](ClientRig& rig) { rig.host.closeListener(); }, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        ClientRig rig;
        c.script(rig);
        rig.client->connectToHost(hostNamed("Studio"));
        if (c.connects)
        {
            ASSERT_TRUE(rig.accepted());
            continue;
        }
        // A failed attempt is tried again on the schedule (0.5 s, then 1 s), each cleaned up.
        ASSERT_TRUE(pumpUntil([&] { return rig.dns.resolveCalls().size() >= 3; }, 10000));
        EXPECT_FALSE(rig.client->isConnected());
        EXPECT_TRUE(pumpUntil([&] { return rig.dns.liveOperations() == 1; }))
            << "only the browse stays";
        EXPECT_GE(rig.counts.connection, 1);
    }
}

TEST(OmbrantClientConnect, UnansweredLookupsFailAtTheirDeadline)
{
    struct Case
    {
        const char* what;
        const char* hostName;
        double deadlineMs;
    };
    // "Silent" has no resolve answer; "Studio" resolves to a name with no address record.
    for (const auto& c : {Case{"no resolve reply", "Silent", OmbrantClient::resolveTimeoutMs},
                          Case{"no address record", "Studio", OmbrantClient::lookupTimeoutMs}})
    {
        SCOPED_TRACE(c.what);
        ClientRig rig;
        rig.dns.answerResolve("Studio", {"nowhere.local.", rig.host.port()});
        const auto started = nowMs();
        rig.client->connectToHost(hostNamed(c.hostName));
        ASSERT_TRUE(pumpUntil([&] { return rig.dns.resolveCalls().size() == 1; }));
        // The second resolve is the retry after the first attempt gave up; timed from before the
        // request, so that a slow start of this thread cannot shorten it.
        ASSERT_TRUE(pumpUntil([&] { return rig.dns.resolveCalls().size() == 2; }, 15000));
        EXPECT_GE(nowMs() - started, c.deadlineMs);
        EXPECT_FALSE(rig.client->isConnected());
    }
}

TEST(OmbrantClientConnect, ConnectingElsewhereClosesTheOldConnectionAndEmptiesTheList)
{
    ClientRig rig;
    ASSERT_TRUE(rig.connect());
    rig.host.send(FrameType::ChannelList, channelList({"a", "b"}));
    ASSERT_TRUE(pumpUntil([&] { return rig.client->getChannels().size() == 2; }));
    const auto before = rig.counts;

    rig.dns.answerResolve("Gone", {"127.0.0.1", 0});
    rig.client->connectToHost(hostNamed("Gone"));
    EXPECT_FALSE(rig.client->isConnected()) << "the audio thread stops at once";
    EXPECT_TRUE(rig.host.peerClosed());
    ASSERT_TRUE(pumpUntil([&] { return rig.counts.channels > before.channels; }));
    EXPECT_TRUE(rig.client->getChannels().empty());
    EXPECT_FALSE(rig.client->isConnected());
}

TEST(OmbrantClientConnect, DisconnectDropsTheConnectionAndStopsRetrying)
{
    ClientRig rig;
    ASSERT_TRUE(rig.connect());
    rig.host.send(FrameType::ChannelList, channelList({"a"}));
    ASSERT_TRUE(pumpUntil([&] { return rig.client->getChannels().size() == 1; }));
    const auto before = rig.counts;
    rig.client->disconnect();
    EXPECT_TRUE(rig.host.peerClosed());
    ASSERT_TRUE(pumpUntil([&] { return rig.counts.channels > before.channels; }));
    EXPECT_TRUE(rig.client->getChannels().empty());
    EXPECT_FALSE(rig.client->isConnected());
    EXPECT_FALSE(rig.host.accept(1500)) << "a disconnected client does not come back";
}

//==============================================================================
// Traffic

TEST(OmbrantClientFrames, ReceivedFramesReachTheSessionAndItsRepliesTheWire)
{
    const std::string list = ScriptedHost::frameBytes(3, channelList({"a", "b"}));
    struct Case
    {
        const char* what;
        std::function<void(ScriptedHost&)> play;
        std::vector<std::string> channels;
        std::vector<std::uint8_t> replies;
    };
    const std::vector<Case> cases{
        {"ChannelList", [&](ScriptedHost& h) { h.sendRaw(list); }, {"a", "b"}, {}},
        {"Ping", [](ScriptedHost& h) { h.send(FrameType::Ping); }, {}, {33}},
        {"unknown type and Error",
         [](ScriptedHost& h)
         {
             h.sendRaw(ScriptedHost::frameBytes(0x7F, "????"));
             h.send(FrameType::Error, "host is busy");
         },
         {},
         {}},
        {"a frame split across writes",
         [&](ScriptedHost& h)
         {
             h.sendRaw(list.substr(0, 3));
             juce::Thread::sleep(80);
             h.sendRaw(list.substr(3, 10));
             juce::Thread::sleep(80);
             h.sendRaw(list.substr(13));
         },
         {"a", "b"},
         {}},
        {"a burst in one write",
         [&](ScriptedHost& h)
         {
             h.sendRaw(list + ScriptedHost::frameBytes(32, "") + ScriptedHost::frameBytes(2, "") +
                       ScriptedHost::frameBytes(32, ""));
         },
         {"a", "b"},
         {33, 33}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        ClientRig rig;
        ASSERT_TRUE(rig.connect());
        rig.settle();
        c.play(rig.host);
        // A Ping last: its Pong shows the worker has been through everything before it.
        rig.host.send(FrameType::Ping);
        auto expected = c.replies;
        expected.push_back(33);
        std::vector<std::uint8_t> replies;
        while (replies.size() < expected.size())
        {
            const auto frame = rig.host.nextFrame(10000);
            if (!frame)
                break;
            replies.push_back(frame->type);
        }
        for (const auto& frame : rig.host.framesUntilQuiet(250))
            replies.push_back(frame.type);
        EXPECT_EQ(replies, expected);
        EXPECT_TRUE(pumpUntil([&] { return idsOf(rig.client->getChannels()) == c.channels; }));
        EXPECT_TRUE(rig.client->isConnected());
        EXPECT_FALSE(rig.host.peerClosed(50));
    }
}

TEST(OmbrantClientFrames, PongPayloadIsEmptyAndAudioCarriesTheQueuedFrames)
{
    ClientRig rig;
    ASSERT_TRUE(rig.connect());
    OmbrantClient::OpusQueuedFrame frame;
    frame.sequence = 7;
    frame.payload = {0xDE, 0xAD};
    rig.client->queueAudioFrame(std::move(frame));
    auto audio = rig.host.nextFrameOf(FrameType::Audio);
    ASSERT_TRUE(audio);
    EXPECT_EQ(audio->payload,
              std::string("\x00\x00\xBB\x80\x00\x01\x03\xC0\x00\x00\x00\x07\xDE\xAD", 14));

    rig.host.send(FrameType::Ping);
    auto pong = rig.host.nextFrameOf(FrameType::Pong);
    ASSERT_TRUE(pong);
    EXPECT_TRUE(pong->payload.empty());
}

TEST(OmbrantClientChannels, TheWishReachesTheHostOnEveryConnection)
{
    ClientRig rig;
    rig.client->selectChannel("CH-A");
    EXPECT_EQ(rig.client->getWantedChannel(), "CH-A");
    ASSERT_TRUE(rig.connect());
    rig.host.send(FrameType::ChannelList, channelList({"x", "ch-A"}));
    EXPECT_EQ(rig.selects(2),
              (std::vector<std::string>{selectPayload("CH-A"), selectPayload("ch-A")}));
    EXPECT_EQ(rig.client->getWantedChannel(), "ch-A");

    // A list without it asks for none; the wish stays for the next connection.
    rig.host.send(FrameType::ChannelList, channelList({"x"}));
    EXPECT_EQ(rig.selects(1), std::vector<std::string>{selectPayload("")});
    rig.host.closeConnection();
    ASSERT_TRUE(rig.accepted());
    EXPECT_EQ(rig.selects(1), std::vector<std::string>{selectPayload("ch-A")});
    rig.client->selectChannel("x");
    EXPECT_EQ(rig.selects(1), std::vector<std::string>{selectPayload("x")});
}

//==============================================================================
// Healing

TEST(OmbrantClientHealing, ADroppedConnectionComesBackWithinASecond)
{
    struct Case
    {
        const char* what;
        std::function<void(ScriptedHost&)> breakIt;
    };
    const std::vector<Case> cases{
        {"the host closes right after Hello", [](ScriptedHost& h) { h.closeConnection(); }},
        {"the host resets the connection", [](ScriptedHost& h) { h.resetConnection(); }},
        {"the host sends a bad length",
         [](ScriptedHost& h) { h.sendRaw(std::string("\0\0\0\0\x02", 5)); }},
        {"the host sends a length above 8 MiB",
         [](ScriptedHost& h) { h.sendRaw(std::string("\x00\x80\x00\x01\x02", 5)); }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        ClientRig rig;
        rig.client->selectChannel("b");
        ASSERT_TRUE(rig.connect());
        ASSERT_EQ(rig.selects(1), std::vector<std::string>{selectPayload("b")});
        c.breakIt(rig.host);
        const double broken = nowMs();
        ASSERT_TRUE(rig.accepted(10000));
        EXPECT_LT(nowMs() - broken, 1000.0 * timingHeadroom);
        // Right channel again, and audio flows.
        EXPECT_EQ(rig.selects(1), std::vector<std::string>{selectPayload("b")});
        OmbrantClient::OpusQueuedFrame frame;
        frame.payload = {0xFC};
        rig.client->queueAudioFrame(std::move(frame));
        EXPECT_TRUE(rig.host.nextFrameOf(FrameType::Audio));
    }
}

TEST(OmbrantClientHealing, AHostThatStopsReadingIsLeftAndReconnected)
{
    ClientRig rig;
    rig.host.setReceiveBuffer(4096);
    ASSERT_TRUE(rig.connect());
    // A host that has spoken, so only the short send can end the connection.
    rig.host.send(FrameType::Ready);
    {
        AudioFeeder feeder(*rig.client, 1200, 1);
        // The host reads nothing; the client's send buffer fills and a send comes up short.
        ASSERT_TRUE(pumpUntil([&] { return !rig.client->isConnected(); }, 20000));
        ASSERT_TRUE(rig.accepted(3000));
        EXPECT_TRUE(rig.host.nextFrameOf(FrameType::Audio));
    }
}

TEST(OmbrantClientHealing, AHostThatSaysWhyItClosesIsNotPressed)
{
    ClientRig rig;
    ASSERT_TRUE(rig.connect());
    rig.host.send(FrameType::Error, "{\"message\":\"licence limit\"}");
    // The Pong shows the Error has been taken in before the host closes.
    rig.host.send(FrameType::Ping);
    ASSERT_TRUE(rig.host.nextFrameOf(FrameType::Pong, 10000));
    rig.host.closeConnection();
    // The retry waits for the longest step (10 s ± 20 %), unless the host is announced anew;
    // both waits together stay well short of the 8 s that step takes at the least.
    EXPECT_FALSE(rig.host.accept(2000));
    rig.dns.announce("Studio");
    EXPECT_TRUE(rig.accepted(4000));
}

TEST(OmbrantClientHealing, RefreshRetriesAtOnce)
{
    ClientRig rig;
    rig.host.closeListener();
    rig.client->connectToHost(hostNamed("Studio"));
    // Four failures put the next attempt 4 s (± 20 %) away.
    ASSERT_TRUE(pumpUntil([&] { return rig.dns.resolveCalls().size() >= 4; }, 15000));
    const auto calls = rig.dns.resolveCalls().size();
    rig.client->startBrowsing();
    EXPECT_TRUE(pumpUntil([&] { return rig.dns.resolveCalls().size() > calls; },
                          (int)(500 * timingHeadroom)));
}

//==============================================================================
// Requests and notifications

TEST(OmbrantClientRequests, TheLatestHostRequestWins)
{
    ClientRig rig;
    // Keep the worker inside a resolve that never answers, so the requests wait for it.
    rig.dns.answerResolve("Studio", {"nowhere.local.", 9});
    rig.client->connectToHost(hostNamed("Silent"));
    ASSERT_TRUE(pumpUntil([&] { return rig.dns.resolveCalls().size() == 1; }));
    // Give the worker a moment to be back inside its wait with no request pending.
    juce::Thread::sleep(50);

    rig.client->connectToHost(hostNamed("Studio"));
    rig.client->disconnect();
    const auto afterDisconnect = OmbrantClientProbe::hostRequest(*rig.client);
    rig.client->disconnect();
    rig.client->connectToHost(hostNamed("Studio"));
    const auto afterConnect = OmbrantClientProbe::hostRequest(*rig.client);
    // The worker may already have taken a request; what is left is always the latest.
    EXPECT_TRUE(afterDisconnect == "disconnect" || afterDisconnect.empty()) << afterDisconnect;
    EXPECT_TRUE(afterConnect == "connect:Studio" || afterConnect.empty()) << afterConnect;
    // The abandoned "Silent" resolve gives way at once to Studio's, long before its deadline.
    const auto atOnceMs = std::min(1000.0 * timingHeadroom, OmbrantClient::resolveTimeoutMs - 500);
    EXPECT_TRUE(pumpUntil([&] { return rig.dns.resolveCalls().size() >= 2; }, (int)atOnceMs));
    EXPECT_EQ(rig.dns.resolveCalls().back().name, "Studio");
}

TEST(OmbrantClientRequests, AFloodOfFramesPostsAtMostOneCallPerHook)
{
    ClientRig rig;
    ASSERT_TRUE(rig.connect());
    pumpMessages(50);
    const auto before = rig.counts;

    // Spread over many of the worker's passes, each of which has something to report.
    std::string burst;
    for (int i = 0; i < 10; ++i)
        burst += ScriptedHost::frameBytes(31, "");
    for (int i = 0; i < 300; ++i)
    {
        rig.host.sendRaw(burst);
        juce::Thread::sleep(1);
    }
    rig.host.send(FrameType::Ping);
    // Not pumping: every post the worker makes meanwhile waits in the message queue.
    ASSERT_TRUE(rig.host.nextFrameOf(FrameType::Pong, 10000));
    ASSERT_TRUE(pumpUntil([&] { return rig.counts.connection > before.connection; }));
    // The worker may post once more after the Pong; anything past that would be one call a pass.
    pumpMessages(100);
    EXPECT_LE(rig.counts.connection - before.connection, 2);
}

TEST(OmbrantClientRequests, NotificationsReachOnlyHooksSetWhenTheyRun)
{
    // No worker: the only posts are the ones made here, by naming another saved host.
    ClientRig rig(false);
    int early = 0, late = 0;
    auto post = [&, n = 0]() mutable
    { rig.client->setSavedHostName("Host " + std::to_string(++n)); };

    // Set after the post and before its delivery: the call reads the hook when it runs.
    rig.client->onConnectionChanged = [&] { ++early; };
    post();
    rig.client->onConnectionChanged = [&] { ++late; };
    ASSERT_TRUE(deliverQueued());
    EXPECT_EQ(early, 0);
    EXPECT_EQ(late, 1);

    // Cleared after the post: nothing runs.
    post();
    rig.client->onConnectionChanged = nullptr;
    ASSERT_TRUE(deliverQueued());
    EXPECT_EQ(late, 1);

    // A call that ran without a hook is not replayed for one set afterwards.
    rig.client->onConnectionChanged = [&] { ++late; };
    ASSERT_TRUE(deliverQueued());
    EXPECT_EQ(late, 1);
    post();
    ASSERT_TRUE(deliverQueued());
    EXPECT_EQ(late, 2) << "each post is delivered once";
}

TEST(OmbrantClientRequests, NotificationsPostedBeforeDestructionDoNothingAfterIt)
{
    // A later client built in the same storage shows whether a stale call reaches through the
    // old address: it must not.
    alignas(OmbrantClient) unsigned char storage[sizeof(OmbrantClient)];
    FakeDnsSd dns;
    int stale = 0;
    auto* first = new (storage) OmbrantClient(dns);
    first->onConnectionChanged = [&] { ++stale; };
    first->onHostsChanged = [&] { ++stale; };
    first->startBrowsing();
    dns.announce("Studio");
    // No pumping: the worker's host notification stays queued.
    const auto deadline = nowMs() + 10000;
    while (first->getHosts().empty() && nowMs() < deadline)
        juce::Thread::sleep(10);
    ASSERT_FALSE(first->getHosts().empty());
    first->~OmbrantClient();

    int delivered = 0;
    auto* second = new (storage) OmbrantClient(dns);
    second->onConnectionChanged = [&] { ++delivered; };
    second->onHostsChanged = [&] { ++delivered; };
    ASSERT_TRUE(deliverQueued());
    EXPECT_EQ(stale, 0);
    EXPECT_EQ(delivered, 0);
    second->~OmbrantClient();
}

//==============================================================================
// Robustness

TEST(OmbrantClientRobustness, DestructionIsPromptAtEveryStage)
{
    BlackholeListener blackhole;
    ScriptedHost live;
    struct Case
    {
        const char* what;
        std::function<void(FakeDnsSd&)> script;
        bool connect;
    };
    const std::vector<Case> cases{
        {"the daemon never answers the browse", [](FakeDnsSd& dns) { dns.setSilent(true); }, false},
        {"the daemon never answers the resolve", [](FakeDnsSd& dns) { dns.setSilent(true); }, true},
        {"waiting for the resolve", [](FakeDnsSd&) {}, true},
        {"waiting for the address record",
         [](FakeDnsSd& dns) {
             dns.answerResolve("Studio", {"nowhere.local.", 9});
         },
         true},
        {"in the TCP handshake",
         [&](FakeDnsSd& dns) {
             dns.answerResolve("Studio", {"127.0.0.1", blackhole.port});
         },
         true},
        {"waiting to retry",
         [](FakeDnsSd& dns) {
             dns.answerResolve("Studio", {"127.0.0.1", 1});
         },
         true},
        {"connected, then the daemon stops answering",
         [&](FakeDnsSd& dns)
         {
             dns.answerResolve("Studio", {"127.0.0.1", live.port()});
             dns.announce("Studio");
         },
         true},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        FakeDnsSd dns;
        c.script(dns);
        auto client = std::make_unique<OmbrantClient>(dns);
        client->startBrowsing();
        if (c.connect)
            client->connectToHost(hostNamed("Studio"));
        juce::Thread::sleep(400);
        dns.setSilent(true);
        const auto started = nowMs();
        client.reset();
        // Within a slice: never the 3 s a resolve or a handshake would take if waited out.
        EXPECT_LT(nowMs() - started,
                  std::min(1000.0 * timingHeadroom, OmbrantClient::connectTimeoutMs - 500.0));
        EXPECT_EQ(dns.liveOperations(), 0);
        live.closeConnection();
    }
}

// SIGPIPE is a POSIX signal; Winsock raises none.
#if !defined(_WIN32)
TEST(OmbrantClientRobustness, SendingToAClosedHostRaisesNoSignal)
{
    // A SIGPIPE at its default disposition would end this test binary.
    ::signal(SIGPIPE, SIG_DFL);
    ClientRig rig;
    ASSERT_TRUE(rig.connect());
    AudioFeeder feeder(*rig.client, 200, 2);
    ASSERT_TRUE(rig.host.nextFrameOf(FrameType::Audio));
    rig.host.closeConnection();
    EXPECT_TRUE(pumpUntil([&] { return !rig.client->isConnected(); }, 3000));
}

TEST(OmbrantClientRobustness, SendHelperReportsAClosedPeerWhereThePlainSocketWriteKills)
{
    // Each attempt runs in a child so that a SIGPIPE ends only the child.
    auto childOutcome = [](bool useHelper)
    {
        const pid_t pid = ::fork();
        if (pid == 0)
        {
            ::signal(SIGPIPE, SIG_DFL);
            ScriptedHost peer;
            juce::StreamingSocket socket;
            if (!socket.connect("127.0.0.1", peer.port(), 1000) || !peer.accept(1000))
                ::_exit(3);
            peer.closeConnection();
            const char bytes[64] = {};
            bool failed = false;
            for (int i = 0; i < 20 && !failed; ++i)
            {
                failed = useHelper ? !tessarin::ombrant::sendWithoutSignal(
                                         socket.getRawSocketHandle(), bytes, sizeof(bytes))
                                   : socket.write(bytes, sizeof(bytes)) < 0;
                ::usleep(10000);
            }
            ::_exit(failed ? 0 : 4);
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        return status;
    };
    const int helper = childOutcome(true);
    EXPECT_TRUE(WIFEXITED(helper) && WEXITSTATUS(helper) == 0) << "status " << helper;
    const int plain = childOutcome(false);
    EXPECT_TRUE(WIFSIGNALED(plain) && WTERMSIG(plain) == SIGPIPE) << "status " << plain;
}
#endif

//==============================================================================
// Saved host

TEST(OmbrantClientSavedHost, TheSavedHostIsConnectedWhenAnnouncedAndFollowedThroughRestarts)
{
    ClientRig rig;
    rig.client->setSavedHostName("Studio");
    rig.dns.announce("Other");
    rig.dns.announce("studio"); // differs in case: not the saved host
    EXPECT_FALSE(rig.host.accept(400));

    rig.dns.announce("Studio");
    ASSERT_TRUE(rig.accepted());

    // Announced again while connected, or restored again: nothing happens.
    rig.dns.announce("Studio");
    rig.client->setSavedHostName("Studio");
    rig.settle();
    EXPECT_FALSE(rig.host.peerClosed(100));
    EXPECT_EQ(rig.dns.resolveCalls().size(), 1u);

    // The host application restarts: withdrawn, its connection ends, and it is announced anew.
    rig.dns.withdraw("Studio");
    rig.host.closeConnection();
    ASSERT_TRUE(pumpUntil([&] { return !rig.client->isConnected(); }));
    EXPECT_FALSE(rig.host.accept(1000)) << "a withdrawn host is not tried";
    rig.dns.announce("Studio");
    ASSERT_TRUE(rig.accepted());
    EXPECT_EQ(rig.dns.resolveCalls().size(), 2u);

    // Restoring another host leaves this one at once.
    rig.client->setSavedHostName("Elsewhere");
    EXPECT_TRUE(rig.host.peerClosed());
    EXPECT_FALSE(rig.host.accept(800));
}
