#include "link/FrameCodec.h"
#include "link/SocketSend.h"
#include "support/FakeDnsSd.h"
#include "support/MessagePump.h"
#include "support/OmbrantClientProbe.h"
#include "support/ScriptedHost.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <memory>
#include <thread>

using tessarin::ombrant::ChannelInfo;
using tessarin::ombrant::DiscoveredHost;
using tessarin::ombrant::FrameCodec;
using tessarin::ombrant::FrameType;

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

    // Connects to "Studio" and consumes the Hello.
    ::testing::AssertionResult connect()
    {
        client->connectToHost(hostNamed("Studio"));
        if (!host.accept())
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

    // Everything the client sends until it goes quiet, with the notifications delivered.
    std::vector<ScriptedHost::Frame> settle()
    {
        auto frames = host.framesUntilQuiet(250);
        pumpMessages(30);
        return frames;
    }

    std::vector<std::string> selectsIn(const std::vector<ScriptedHost::Frame>& frames)
    {
        std::vector<std::string> selects;
        for (const auto& frame : frames)
            if (frame.is(FrameType::SelectChannel))
                selects.push_back(frame.payload);
        return selects;
    }
};

// A listener whose accept queue is full, so that a further connect hangs in its handshake.
struct BlackholeListener
{
    int listener = -1;
    int filler = -1;
    std::uint16_t port = 0;

    BlackholeListener()
    {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), length);
        ::listen(listener, 0);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        filler = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(filler, reinterpret_cast<sockaddr*>(&address), length);
    }
    ~BlackholeListener()
    {
        ::close(filler);
        ::close(listener);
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
        DNSServiceErrorType error = kDNSServiceErr_NoError;
    };
    struct Case
    {
        const char* what;
        std::vector<Event> events;
        std::vector<std::string> hosts;
        int notifications;
    };
    const std::vector<Case> cases{
        {"order of first appearance",
         {{"A", true, "local."}, {"B", true, "local."}},
         {"A@local.", "B@local."},
         2},
        {"a second add only rewrites the domain",
         {{"A", true, "local."}, {"B", true, "local."}, {"A", true, "example."}},
         {"A@example.", "B@local."},
         3},
        {"a host that comes back goes to the end",
         {{"A", true, "local."},
          {"B", true, "local."},
          {"A", false, "local."},
          {"A", true, "local."}},
         {"B@local.", "A@local."},
         4},
        {"removing an unknown name notifies and changes nothing",
         {{"A", true, "local."}, {"Z", false, "local."}},
         {"A@local."},
         2},
        {"empty or missing reply domain means local.",
         {{"A", true, ""}, {"B", true, nullptr}},
         {"A@local.", "B@local."},
         2},
        {"names differing in case are different hosts",
         {{"Studio", true, "local."}, {"studio", true, "local."}},
         {"Studio@local.", "studio@local."},
         2},
        {"a reply with an error is ignored",
         {{"A", true, "local."}, {"B", true, "local.", kDNSServiceErr_Unknown}},
         {"A@local."},
         1},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        ClientRig rig;
        ASSERT_TRUE(pumpUntil([&] { return rig.dns.browseStarted(); }));
        for (const auto& e : c.events)
            rig.dns.browseEvent(e.name, e.add, e.domain, e.error);
        ASSERT_TRUE(pumpUntil([&] { return rig.counts.hosts >= c.notifications; }));
        pumpMessages(150);
        EXPECT_EQ(namesOf(rig.client->getHosts()), c.hosts);
        EXPECT_EQ(rig.counts.hosts, c.notifications);
    }
}

TEST(OmbrantClientDiscovery, BrowseFailureIsReportedAndTheWorkerStillConnects)
{
    ClientRig rig(false);
    rig.dns.failBrowse(kDNSServiceErr_Unknown);
    rig.client->startBrowsing();
    // One from startBrowsing, one for the failed browse.
    ASSERT_TRUE(pumpUntil([&] { return rig.counts.connection >= 2; }));
    EXPECT_TRUE(rig.client->getHosts().empty());
    EXPECT_TRUE(rig.connect());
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
// Connect step

TEST(OmbrantClientConnect, ConnectStepOutcomes)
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
        {"resolve reports an error",
         [](ClientRig& rig) {
             rig.dns.answerResolve("Studio",
                                   {"127.0.0.1", rig.host.port(), kDNSServiceErr_NoSuchName});
         },
         false},
        {"resolve gives port 0",
         [](ClientRig& rig) {
             rig.dns.answerResolve("Studio", {"127.0.0.1", 0});
         },
         false},
        {"resolve gives no host target",
         [](ClientRig& rig) {
             rig.dns.answerResolve("Studio", {"", rig.host.port(), kDNSServiceErr_NoError, true});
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
            ASSERT_TRUE(rig.host.accept());
            auto hello = rig.host.nextFrame();
            ASSERT_TRUE(hello && hello->is(FrameType::Hello));
            ASSERT_TRUE(pumpUntil([&] { return rig.client->isConnected(); }));
            pumpMessages(50);
            EXPECT_EQ(rig.counts.channels, 1); // the list is emptied on connect
        }
        else
        {
            // startBrowsing, connectToHost, the step's start and its failure.
            ASSERT_TRUE(pumpUntil([&] { return rig.counts.connection >= 4; }));
            pumpMessages(100);
            EXPECT_FALSE(rig.client->isConnected());
            EXPECT_EQ(rig.counts.channels, 0);
            EXPECT_EQ(rig.dns.liveReferences(), 1); // only the browse: every resolve was freed
        }
    }
}

TEST(OmbrantClientConnect, UnansweredLookupsFailAtTheirDeadline)
{
    struct Case
    {
        const char* what;
        const char* hostName;
    };
    // "Silent" has no resolve answer; "Studio" resolves to a name with no address record.
    for (const auto& c : {Case{"no resolve reply", "Silent"}, Case{"no address record", "Studio"}})
    {
        SCOPED_TRACE(c.what);
        ClientRig rig;
        rig.dns.answerResolve("Studio", {"nowhere.local.", rig.host.port()});
        rig.client->connectToHost(hostNamed(c.hostName));
        const auto started = juce::Time::getMillisecondCounterHiRes();
        ASSERT_TRUE(pumpUntil([&] { return rig.counts.connection >= 4; }, 6000));
        const auto elapsed = juce::Time::getMillisecondCounterHiRes() - started;
        EXPECT_GE(elapsed, 2900.0);
        EXPECT_FALSE(rig.client->isConnected());
        EXPECT_EQ(rig.dns.liveReferences(), 1);
    }
}

TEST(OmbrantClientConnect, ConnectingElsewhereClosesTheOldConnectionAndKeepsItsListOnFailure)
{
    ClientRig rig;
    ASSERT_TRUE(rig.connect());
    rig.host.send(FrameType::ChannelList, channelList({"a", "b"}));
    rig.settle();
    const auto before = rig.counts;

    rig.dns.answerResolve("Gone", {"127.0.0.1", 0});
    rig.client->connectToHost(hostNamed("Gone"));
    EXPECT_TRUE(rig.host.peerClosed());
    ASSERT_TRUE(pumpUntil([&] { return rig.counts.connection >= before.connection + 3; }));
    pumpMessages(100);
    EXPECT_FALSE(rig.client->isConnected());
    EXPECT_EQ(idsOf(rig.client->getChannels()), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(rig.counts.channels, before.channels);
}

TEST(OmbrantClientConnect, DisconnectDropsTheConnectionOrOnlySetsTheFlag)
{
    ClientRig rig;
    rig.client->disconnect();
    rig.settle();
    pumpMessages(100);
    EXPECT_EQ(rig.counts.channels, 0);
    EXPECT_EQ(rig.counts.connection, 1); // startBrowsing's only

    ASSERT_TRUE(rig.connect());
    rig.host.send(FrameType::ChannelList, channelList({"a"}));
    rig.settle();
    const auto before = rig.counts;
    rig.client->disconnect();
    EXPECT_TRUE(rig.host.peerClosed());
    ASSERT_TRUE(pumpUntil([&] { return !rig.client->isConnected(); }));
    pumpMessages(50);
    EXPECT_TRUE(rig.client->getChannels().empty());
    EXPECT_EQ(rig.counts.channels, before.channels + 1);
    EXPECT_EQ(rig.counts.connection, before.connection + 1);
}

//==============================================================================
// Received frames

TEST(OmbrantClientFrames, EachReceivedFrameHasItsEffect)
{
    const std::string list = ScriptedHost::frameBytes(3, channelList({"a", "b"}));
    struct Case
    {
        const char* what;
        std::function<void(ScriptedHost&)> play;
        bool staysConnected;
        std::vector<std::string> channels;
        int channelNotes;
        int connectionNotes;
        std::vector<std::uint8_t> replies;
    };
    const std::vector<Case> cases{
        {"Ready", [](ScriptedHost& h) { h.send(FrameType::Ready); }, true, {}, 0, 1, {}},
        {"ChannelList", [&](ScriptedHost& h) { h.sendRaw(list); }, true, {"a", "b"}, 1, 1, {}},
        {"SelectResult object",
         [](ScriptedHost& h)
         { h.send(FrameType::SelectResult, R"({"ok":false,"channelId":"x"})"); },
         true,
         {},
         0,
         1,
         {}},
        {"SelectResult not an object",
         [](ScriptedHost& h) { h.send(FrameType::SelectResult, "[1,2]"); },
         true,
         {},
         0,
         0,
         {}},
        {"Error",
         [](ScriptedHost& h) { h.send(FrameType::Error, "host is busy"); },
         true,
         {},
         0,
         1,
         {}},
        {"Ping", [](ScriptedHost& h) { h.send(FrameType::Ping); }, true, {}, 0, 0, {33}},
        {"unknown type",
         [](ScriptedHost& h) { h.sendRaw(ScriptedHost::frameBytes(0x7F, "????")); },
         true,
         {},
         0,
         0,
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
         true,
         {"a", "b"},
         1,
         1,
         {}},
        {"a burst in one write",
         [&](ScriptedHost& h)
         {
             h.sendRaw(list + ScriptedHost::frameBytes(32, "") + ScriptedHost::frameBytes(2, "") +
                       ScriptedHost::frameBytes(32, ""));
         },
         true,
         {"a", "b"},
         1,
         2,
         {33, 33}},
        {"length 0",
         [](ScriptedHost& h) { h.sendRaw(std::string("\0\0\0\0\x02", 5)); },
         false,
         {},
         1,
         1,
         {}},
        {"length above 8 MiB",
         [](ScriptedHost& h) { h.sendRaw(std::string("\x00\x80\x00\x01\x02", 5)); },
         false,
         {},
         1,
         1,
         {}},
        {"the host closes", [](ScriptedHost& h) { h.closeConnection(); }, false, {}, 1, 1, {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        ClientRig rig;
        ASSERT_TRUE(rig.connect());
        rig.settle();
        const auto before = rig.counts;

        c.play(rig.host);
        if (!c.staysConnected)
        {
            ASSERT_TRUE(pumpUntil([&] { return !rig.client->isConnected(); }, 2000));
        }
        const auto frames =
            rig.host.hasConnection() ? rig.settle() : std::vector<ScriptedHost::Frame>{};
        pumpMessages(50);

        EXPECT_EQ(rig.client->isConnected(), c.staysConnected);
        EXPECT_EQ(idsOf(rig.client->getChannels()), c.channels);
        EXPECT_EQ(rig.counts.channels - before.channels, c.channelNotes);
        EXPECT_EQ(rig.counts.connection - before.connection, c.connectionNotes);
        std::vector<std::uint8_t> replies;
        for (const auto& frame : frames)
            replies.push_back(frame.type);
        EXPECT_EQ(replies, c.replies);
        if (c.staysConnected)
        {
            EXPECT_FALSE(rig.host.peerClosed(50));
        }
        else if (rig.host.hasConnection())
        {
            EXPECT_TRUE(rig.host.peerClosed());
        }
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

//==============================================================================
// Channel selection

TEST(OmbrantClientChannels, SelectRequestsFollowTheWishAndEachList)
{
    struct Step
    {
        enum Kind
        {
            HostSends,
            ClientSelects
        } kind;
        FrameType type = FrameType::Ready;
        std::string payload;
    };
    auto list = [](std::vector<std::string> ids) {
        return Step{Step::HostSends, FrameType::ChannelList, channelList(ids)};
    };
    auto host = [](FrameType type, std::string payload = {}) {
        return Step{Step::HostSends, type, payload};
    };
    auto select = [](std::string id) { return Step{Step::ClientSelects, FrameType::Ready, id}; };
    struct Case
    {
        const char* what;
        std::string wantedBeforeConnect;
        std::vector<Step> steps;
        std::vector<std::string> selects; // ids in order; "" is the null form
        std::string wantedAfter;
    };
    const std::vector<Case> cases{
        {"a wish made while not connected goes right after Hello", "a", {}, {"a"}, "a"},
        {"a case-insensitive match takes the host's spelling",
         "CH-A",
         {list({"x", "ch-A"}), host(FrameType::Ready)},
         {"CH-A", "ch-A", "ch-A"},
         "ch-A"},
        {"of ids differing only in case the first wins",
         "dup",
         {list({"Dup", "DUP"})},
         {"dup", "Dup"},
         "Dup"},
        {"Ready before the first list drops the wish",
         "a",
         {host(FrameType::Ready), list({"a"})},
         {"a", ""},
         ""},
        {"a list lacking the wish deselects once", "a", {list({"b"}), list({"b"})}, {"a", ""}, ""},
        {"a rejection keeps the wish for the next Ready and list",
         "",
         {list({"a"}), select("a"), host(FrameType::SelectResult, R"({"ok":false})"),
          host(FrameType::Ready), list({"a"})},
         {"a", "a", "a"},
         "a"},
        {"selecting the selected id again sends again",
         "",
         {list({"a"}), select("a"), select("a")},
         {"a", "a"},
         "a"},
        {"selecting nothing sends the null form once", "", {list({"a"}), select("")}, {""}, ""},
        {"a list that is not JSON empties the list and deselects",
         "a",
         {list({"a"}), host(FrameType::ChannelList, "{\"channels\":[")},
         {"a", "a", ""},
         ""},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        ClientRig rig;
        if (!c.wantedBeforeConnect.empty())
            rig.client->selectChannel(c.wantedBeforeConnect);
        ASSERT_TRUE(rig.connect());
        auto selects = rig.selectsIn(rig.settle());
        for (const auto& step : c.steps)
        {
            if (step.kind == Step::HostSends)
                rig.host.send(step.type, step.payload);
            else
                rig.client->selectChannel(juce::String::fromUTF8(step.payload.c_str()));
            for (auto& s : rig.selectsIn(rig.settle()))
                selects.push_back(s);
        }
        std::vector<std::string> expected;
        for (const auto& id : c.selects)
            expected.push_back(selectPayload(id));
        EXPECT_EQ(selects, expected);
        EXPECT_EQ(OmbrantClientProbe::wantedChannel(*rig.client).toStdString(), c.wantedAfter);
    }
}

//==============================================================================
// Requests and notifications

TEST(OmbrantClientRequests, ConnectAndDisconnectEachCancelTheOther)
{
    ClientRig rig;
    // Keep the worker inside a resolve that never answers, so the requests wait for it.
    rig.client->connectToHost(hostNamed("Silent"));
    ASSERT_TRUE(pumpUntil([&] { return rig.dns.resolveCalls().size() == 1; }));

    rig.client->connectToHost(hostNamed("Studio"));
    rig.client->disconnect();
    auto requests = OmbrantClientProbe::requests(*rig.client);
    EXPECT_FALSE(requests.connectPending);
    EXPECT_TRUE(requests.disconnectPending);

    rig.client->disconnect();
    rig.client->connectToHost(hostNamed("Studio"));
    requests = OmbrantClientProbe::requests(*rig.client);
    EXPECT_TRUE(requests.connectPending);
    EXPECT_FALSE(requests.disconnectPending);
    EXPECT_EQ(requests.pendingHostName, "Studio");
}

TEST(OmbrantClientRequests, NotificationsReachOnlyHooksSetWhenTheyRun)
{
    ClientRig rig;
    pumpMessages(50);
    const auto before = rig.counts.connection;
    rig.client->startBrowsing(); // already running: one notification and nothing else
    pumpMessages(50);
    EXPECT_EQ(rig.counts.connection, before + 1);

    rig.client->onConnectionChanged = nullptr;
    rig.client->startBrowsing();
    pumpMessages(50);
    int late = 0;
    rig.client->onConnectionChanged = [&] { ++late; };
    pumpMessages(50);
    EXPECT_EQ(late, 0);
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
    juce::Thread::sleep(200); // no pumping: the worker's host notification stays queued
    ASSERT_FALSE(first->getHosts().empty());
    first->~OmbrantClient();

    int delivered = 0;
    auto* second = new (storage) OmbrantClient(dns);
    second->onConnectionChanged = [&] { ++delivered; };
    second->onHostsChanged = [&] { ++delivered; };
    pumpMessages(100);
    EXPECT_EQ(stale, 0);
    EXPECT_EQ(delivered, 0);
    second->~OmbrantClient();
}

//==============================================================================
// Robustness

TEST(OmbrantClientRobustness, DestructionIsPromptInEveryBlockingStage)
{
    BlackholeListener blackhole;
    struct Case
    {
        const char* what;
        std::function<void(FakeDnsSd&)> script;
    };
    const std::vector<Case> cases{
        {"waiting for the resolve", [](FakeDnsSd&) {}},
        {"waiting for the address record",
         [](FakeDnsSd& dns) {
             dns.answerResolve("Studio", {"nowhere.local.", 9});
         }},
        {"in the TCP handshake",
         [&](FakeDnsSd& dns) {
             dns.answerResolve("Studio", {"127.0.0.1", blackhole.port});
         }},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        FakeDnsSd dns;
        c.script(dns);
        auto client = std::make_unique<OmbrantClient>(dns);
        client->connectToHost(hostNamed("Studio"));
        ASSERT_TRUE(pumpUntil([&] { return dns.resolveCalls().size() == 1; }));
        juce::Thread::sleep(300);
        const auto started = juce::Time::getMillisecondCounterHiRes();
        client.reset();
        EXPECT_LT(juce::Time::getMillisecondCounterHiRes() - started, 1000.0);
        EXPECT_EQ(dns.liveReferences(), 0);
    }
}

TEST(OmbrantClientRobustness, SendingToAClosedHostRaisesNoSignal)
{
    // A SIGPIPE at its default disposition would end this test binary.
    ::signal(SIGPIPE, SIG_DFL);
    ClientRig rig;
    ASSERT_TRUE(rig.connect());

    std::atomic<bool> feeding{true};
    std::thread feeder(
        [&]
        {
            std::uint32_t sequence = 0;
            while (feeding)
            {
                OmbrantClient::OpusQueuedFrame frame;
                frame.sequence = sequence++;
                frame.payload.assign(200, 0x55);
                rig.client->queueAudioFrame(std::move(frame));
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
    ASSERT_TRUE(rig.host.nextFrameOf(FrameType::Audio));
    rig.host.closeConnection();
    EXPECT_TRUE(pumpUntil([&] { return !rig.client->isConnected(); }, 3000));
    feeding = false;
    feeder.join();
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

//==============================================================================
// Saved host

TEST(OmbrantClientSavedHost, AnnouncedSavedHostIsConnectedOnceAndAgainAfterItReturns)
{
    ClientRig rig;
    rig.client->setSavedHostName("Studio");
    rig.dns.announce("Other");
    rig.dns.announce("studio"); // differs in case: not the saved host
    EXPECT_FALSE(rig.host.accept(400));

    rig.dns.announce("Studio");
    ASSERT_TRUE(rig.host.accept());
    ASSERT_TRUE(rig.host.nextFrameOf(FrameType::Hello));
    ASSERT_TRUE(pumpUntil([&] { return rig.client->isConnected(); }));

    // Announced again while connected: nothing happens.
    rig.dns.announce("Studio");
    rig.settle();
    EXPECT_FALSE(rig.host.peerClosed(100));
    EXPECT_EQ(rig.dns.resolveCalls().size(), 1u);

    // The host application restarts: its connection ends and it is announced anew.
    rig.dns.withdraw("Studio");
    rig.host.closeConnection();
    ASSERT_TRUE(pumpUntil([&] { return !rig.client->isConnected(); }));
    rig.dns.announce("Studio");
    ASSERT_TRUE(rig.host.accept());
    EXPECT_TRUE(rig.host.nextFrameOf(FrameType::Hello));
    EXPECT_EQ(rig.dns.resolveCalls().size(), 2u);
}
