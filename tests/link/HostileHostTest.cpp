#include "TimingHeadroom.h"

#include "link/ClientSession.h"
#include "plugin/PluginProcessor.h"
#include "support/FakeDnsSd.h"
#include "support/MessagePump.h"
#include "support/OmbrantClientProbe.h"
#include "support/ScriptedHost.h"

#include <gtest/gtest.h>

#include "support/LoopbackSocket.h"

#include <atomic>
#include <cmath>
#include <functional>
#include <thread>

using namespace tessarin::ombrant;

// Misbehaving hosts against a live plug-in: Transmit on, audio flowing on an audio thread of its
// own. Whatever the host does, the plug-in must end in a sound state with bounded memory and
// must still be destroyable at once.

using tessarin::ombrant::FrameType;

namespace
{
constexpr size_t largestFrame = 4 + 8388608;
constexpr size_t oneRead = 4096;
const double promptDestructionMs = 1000.0 * timingHeadroom;
constexpr double handshakeMs = ClientSession::handshakeTimeoutMs;

std::string be32(std::uint32_t v)
{
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// A processor whose client knows the host "Studio" through scripted DNS-SD, and an audio
// thread that plays a tone through it in real time.
struct LivePlugin
{
    FakeDnsSd dns;
    ScriptedHost host;
    std::unique_ptr<TessarinOmbrantProcessor> processor;
    std::atomic<bool> playing{true};
    std::atomic<int> blocksPlayed{0};
    std::thread audio;

    LivePlugin()
    {
        dns.answerResolve("Studio", {"127.0.0.1", host.port()});
        processor = std::make_unique<TessarinOmbrantProcessor>(dns);
        processor->prepareToPlay(48000.0, 480);
        processor->setTransmitEnabled(true);
        audio = std::thread(
            [this]
            {
                juce::AudioBuffer<float> buffer(2, 480);
                juce::MidiBuffer midi;
                double phase = 0;
                auto next = std::chrono::steady_clock::now();
                while (playing)
                {
                    for (int i = 0; i < 480; ++i, phase += 2 * 3.14159265 * 440 / 48000)
                        buffer.setSample(0, i, 0.3f * (float)std::sin(phase));
                    buffer.copyFrom(1, 0, buffer, 0, 0, 480);
                    processor->processBlock(buffer, midi);
                    ++blocksPlayed;
                    next += std::chrono::milliseconds(10);
                    std::this_thread::sleep_until(next);
                }
            });
    }

    ~LivePlugin() { destroy(); }

    OmbrantClient& client() { return processor->getClient(); }

    bool connect()
    {
        dns.announce("Studio");
        if (!pumpUntil([&] { return !client().getHosts().empty(); }))
            return false;
        processor->setSelectedHostName("Studio");
        return host.accept() && host.nextFrameOf(FrameType::Hello).has_value();
    }

    // Milliseconds the processor took to go, audio thread stopped first as a DAW would.
    double destroy()
    {
        if (processor == nullptr)
            return 0;
        playing = false;
        audio.join();
        const auto started = juce::Time::getMillisecondCounterHiRes();
        processor.reset();
        const auto took = juce::Time::getMillisecondCounterHiRes() - started;
        pumpMessages(1);
        return took;
    }
};

bool validUtf8(const std::string& text)
{
    return juce::CharPointer_UTF8::isValidString(text.c_str(), (int)text.size());
}

// A loopback port held by a socket that is bound but not listening, so that a connect to it is
// refused, until listen() opens it.
struct ClosedPort
{
    SocketRuntime sockets;
    SocketHandle fd = invalidSocket;
    SocketHandle accepted = invalidSocket;
    std::uint16_t port = 0;

    ClosedPort() { fd = bindLoopback(port); }
    ~ClosedPort() { close(); }

    bool listen() { return ::listen(fd, 4) == 0; }

    bool accepts(int timeoutMs)
    {
        pollfd entry{fd, POLLIN, 0};
        if (pollSockets(&entry, 1, timeoutMs) <= 0)
            return false;
        accepted = ::accept(fd, nullptr, nullptr);
        return isValidSocket(accepted);
    }

    void close()
    {
        for (SocketHandle* socket : {&accepted, &fd})
            if (isValidSocket(*socket))
            {
                closeSocket(*socket);
                *socket = invalidSocket;
            }
    }
};
} // namespace

TEST(HostileHost, PluginSurvivesEveryMisbehaviour)
{
    enum class End
    {
        up,              // still connected
        dropsAndReturns, // the connection is dropped and the plug-in connects again
        down,            // not connected at the end
    };
    struct Case
    {
        const char* what;
        std::function<void(LivePlugin&)> play; // after the Hello, or instead of connecting
        bool connects;                         // whether the scenario starts with a connection
        End end;
        std::function<void(LivePlugin&)> check;
    };
    auto nested = []
    {
        std::string payload = "{\"channels\":";
        payload.append(8388607 - payload.size(), '[');
        return payload;
    };
    auto manyChannels = []
    {
        std::string json = "{\"channels\":[";
        for (int i = 0; i < 10000; ++i)
            json += (i ? "," : "") + std::string("{\"id\":\"c") + std::to_string(i) +
                    "\",\"name\":\"Channel " + std::to_string(i) + "\"}";
        return json + "]}";
    };
    ClosedPort dead; // for the case of the port where nothing listens
    // A host that never says a word is left once the handshake deadline has passed, not before.
    const auto leftWhenSilent = [](LivePlugin& p)
    {
        const auto start = juce::Time::getMillisecondCounterHiRes();
        ASSERT_TRUE(p.host.peerClosed(int(handshakeMs + 2000 * timingHeadroom)))
            << "still connected to a silent host";
        // The deadline started at the connect, a little before this test saw the Hello.
        EXPECT_GE(juce::Time::getMillisecondCounterHiRes() - start,
                  handshakeMs - 500 * timingHeadroom);
    };
    const std::vector<Case> cases{
        {"closes right after accept",
         [](LivePlugin& p) { p.host.closeConnection(); },
         true,
         End::dropsAndReturns,
         {}},
        {"closes mid-frame",
         [](LivePlugin& p)
         {
             p.host.sendRaw(be32(40) + "\x03{\"chan");
             p.host.closeConnection();
         },
         true,
         End::dropsAndReturns,
         {}},
        {"length 0",
         [](LivePlugin& p) { p.host.sendRaw(be32(0) + "\x02"); },
         true,
         End::dropsAndReturns,
         {}},
        {"length 8,388,609",
         [](LivePlugin& p) { p.host.sendRaw(be32(8388609) + "\x03"); },
         true,
         End::dropsAndReturns,
         {}},
        {"length 8,388,608 then silence",
         [](LivePlugin& p) { p.host.sendRaw(be32(8388608) + "\x03{"); },
         true,
         End::up,
         {}},
        {"8 MiB of nested brackets",
         [&](LivePlugin& p) { p.host.send(FrameType::ChannelList, nested()); }, true, End::up,
         [](LivePlugin& p)
         {
             ASSERT_TRUE(pumpUntil(
                 [&] { return OmbrantClientProbe::receiveHighWater(p.client()) >= largestFrame; },
                 5000));
             p.host.send(FrameType::Ping);
             EXPECT_TRUE(p.host.nextFrameOf(FrameType::Pong, 5000)); // the list was handled
             EXPECT_TRUE(p.client().getChannels().empty());
         }},
        {"invalid UTF-8 and NUL bytes in names",
         [](LivePlugin& p)
         {
             const std::string list =
                 std::string("{\"channels\":[{\"id\":\"a\xff\xfe\",\"name\":\"x\xf0\x9f\"},") +
                 "{\"id\":\"\xc3\",\"name\":\"\xed\xa0\x80\"}]}";
             p.host.send(FrameType::ChannelList, list);
             p.host.send(FrameType::Error, std::string("\0bad\xff", 5));
         },
         true, End::up,
         [](LivePlugin& p)
         {
             ASSERT_TRUE(pumpUntil([&] { return p.client().getChannels().size() == 2; }));
             for (const auto& channel : p.client().getChannels())
             {
                 EXPECT_FALSE(channel.id.empty());
                 EXPECT_TRUE(validUtf8(channel.id) && validUtf8(channel.name) &&
                             validUtf8(channel.abbreviation));
             }
             // An escaped NUL is more than juce::JSON accepts: the list counts as malformed.
             p.host.send(FrameType::ChannelList, R"({"channels":[{"id":"z","name":"n\u0000m"}]})");
             EXPECT_TRUE(pumpUntil([&] { return p.client().getChannels().empty(); }));
         }},
        {"10,000 channels",
         [&](LivePlugin& p) { p.host.send(FrameType::ChannelList, manyChannels()); }, true, End::up,
         [](LivePlugin& p)
         {
             // The host's first 4096 are kept, in its order.
             ASSERT_TRUE(pumpUntil([&] { return !p.client().getChannels().empty(); }));
             const auto channels = p.client().getChannels();
             ASSERT_EQ(channels.size(), 4096u);
             EXPECT_EQ(channels.front().id, "c0");
             EXPECT_EQ(channels.back().id, "c4095");
         }},
        {"a Ping flood",
         [](LivePlugin& p)
         {
             std::string flood;
             for (int i = 0; i < 20000; ++i)
                 flood += be32(1) + "\x20";
             p.host.sendRaw(flood);
         },
         true, End::up,
         [](LivePlugin& p)
         {
             int pongs = 0;
             while (pongs < 20000 && p.host.nextFrameOf(FrameType::Pong, 3000))
                 ++pongs;
             EXPECT_EQ(pongs, 20000);
         }},
        {"stops reading while the plug-in's sends back up",
         [](LivePlugin& p)
         {
             // A small window on this end and more Pings, each wanting a Pong, than the
             // plug-in's send buffer can hold.
             std::string flood;
             for (int i = 0; i < 2400000; ++i)
                 flood += be32(1) + "\x20";
             p.host.sendRaw(flood);
         },
         true,
         End::dropsAndReturns,
         {}},
        {"resets the connection",
         [](LivePlugin& p) { p.host.resetConnection(); },
         true,
         End::dropsAndReturns,
         {}},
        {"accepts and never sends", leftWhenSilent, true, End::dropsAndReturns, {}},
        {"silent at first, answers on the next connection",
         [&](LivePlugin& p)
         {
             leftWhenSilent(p);
             ASSERT_TRUE(p.host.accept(10000));
             ASSERT_TRUE(p.host.nextFrameOf(FrameType::Hello));
             p.host.send(FrameType::Ready);
             p.host.send(FrameType::ChannelList, R"({"channels":[{"id":"a"}]})");
         },
         true, End::up,
         [](LivePlugin& p)
         {
             // Kept past the deadline that ended the first, streaming all along.
             EXPECT_FALSE(p.host.peerClosed(int(handshakeMs + 1000 * timingHeadroom)));
             EXPECT_TRUE(p.host.nextFrameOf(FrameType::Audio));
             EXPECT_EQ(p.client().getChannels().size(), 1u);
         }},
        {"announces a port where nothing listens",
         [&](LivePlugin& p)
         {
             ASSERT_NE(dead.port, 0);
             p.dns.answerResolve("Dead", {"127.0.0.1", dead.port});
             p.dns.announce("Dead");
             ASSERT_TRUE(pumpUntil([&] { return !p.client().getHosts().empty(); }));
             p.processor->setSelectedHostName("Dead");
         },
         false, End::down,
         [&](LivePlugin& p)
         {
             // Refused, and tried again on the schedule: every attempt resolves afresh.
             ASSERT_TRUE(pumpUntil([&] { return p.dns.resolveCalls().size() >= 3; }, 10000));
             EXPECT_FALSE(p.client().isConnected());
             // The attempts dial that very port: once something listens there, one lands.
             ASSERT_TRUE(dead.listen());
             EXPECT_TRUE(dead.accepts(10000));
             EXPECT_TRUE(pumpUntil([&] { return p.client().isConnected(); }));
             dead.close();
         }},
        {"announces and withdraws every 100 ms",
         [](LivePlugin& p)
         {
             p.processor->setSelectedHostName("Studio");
             for (int i = 0; i < 10; ++i)
             {
                 p.dns.announce("Studio");
                 p.dns.announce("Flappy");
                 pumpMessages(50);
                 p.dns.withdraw("Studio");
                 p.dns.withdraw("Flappy");
                 pumpMessages(50);
             }
             p.dns.announce("Studio");
             // The saved host was connected on its first announcement and stays connected.
             ASSERT_TRUE(p.host.accept());
             EXPECT_TRUE(p.host.nextFrameOf(FrameType::Hello));
         },
         false, End::up,
         [](LivePlugin& p)
         { EXPECT_TRUE(pumpUntil([&] { return p.client().getHosts().size() == 1; })); }},
        {"two hosts with one name on different ports",
         [](LivePlugin& p)
         {
             p.dns.announce("Studio", "local.");
             p.dns.announce("Studio", "example.");
             // Announced after both: once it is listed, both of Studio's have been taken in.
             p.dns.announce("Zed");
             ASSERT_TRUE(pumpUntil([&] { return p.client().getHosts().size() >= 2; }));
             const auto hosts = p.client().getHosts();
             ASSERT_EQ(hosts.size(), 2u);
             EXPECT_EQ(hosts[0].name + "@" + hosts[0].domain, "Studio@example.");
             p.processor->setSelectedHostName("Studio");
             ASSERT_TRUE(p.host.accept());
             EXPECT_TRUE(p.host.nextFrameOf(FrameType::Hello));
         },
         false,
         End::up,
         {}},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        LivePlugin plugin;
        if (std::string(c.what).find("stops reading") != std::string::npos)
            plugin.host.setReceiveBuffer(4096);
        if (c.connects)
        {
            ASSERT_TRUE(plugin.connect());
            ASSERT_TRUE(pumpUntil([&] { return plugin.client().isConnected(); }));
        }
        c.play(plugin);
        if (c.check)
            c.check(plugin);
        switch (c.end)
        {
        case End::up:
            // A while later the plug-in has still not closed its end.
            EXPECT_FALSE(plugin.host.peerClosed(300));
            EXPECT_TRUE(pumpUntil([&] { return plugin.client().isConnected(); }));
            break;
        case End::dropsAndReturns:
            // The plug-in closes its end (it may be connected again already), then comes back.
            if (plugin.host.hasConnection())
            {
                EXPECT_TRUE(plugin.host.peerClosed(10000));
            }
            EXPECT_TRUE(plugin.host.accept(10000));
            EXPECT_TRUE(plugin.host.nextFrameOf(FrameType::Hello));
            EXPECT_TRUE(pumpUntil([&] { return plugin.client().isConnected(); }));
            break;
        case End::down:
            EXPECT_TRUE(pumpUntil([&] { return !plugin.client().isConnected(); }));
            break;
        }
        EXPECT_LE(OmbrantClientProbe::receiveHighWater(plugin.client()), largestFrame + oneRead);
        EXPECT_LE(OmbrantClientProbe::queuedFrames(plugin.client()),
                  tessarin::ombrant::FrameQueue::slotCount);
        EXPECT_LT(plugin.destroy(), promptDestructionMs);
    }
}

TEST(HostileHost, DestructionIsPromptAtAnyMomentOfAHostileStream)
{
    // The processor goes while a large frame is still arriving.
    for (const int delayMs : {0, 5, 20, 60})
    {
        SCOPED_TRACE(delayMs);
        LivePlugin plugin;
        ASSERT_TRUE(plugin.connect());
        std::thread flood(
            [&]
            {
                std::string payload(4 << 20, '[');
                plugin.host.send(FrameType::ChannelList, payload);
            });
        juce::Thread::sleep(delayMs);
        EXPECT_LT(plugin.destroy(), promptDestructionMs);
        plugin.host.abortSends(); // the plug-in's end is gone: the rest of the flood goes nowhere
        flood.join();
    }
}

TEST(HostileHost, AudioKeepsGoingOutThroughAFloodOfChannelLists)
{
    // Valid lists, sent as fast as the plug-in takes them: its socket never runs dry, so only the
    // worker's limit on what it reads in one pass lets the queued audio out in between.
    LivePlugin plugin;
    ASSERT_TRUE(plugin.connect());
    ASSERT_TRUE(pumpUntil([&] { return plugin.client().isConnected(); }));
    ASSERT_TRUE(plugin.host.nextFrameOf(FrameType::Audio, 5000)) << "no audio even before";

    std::string list = "{\"channels\":[";
    for (int i = 0; i < 500; ++i)
        list += (i ? "," : "") + std::string("{\"id\":\"c") + std::to_string(i) +
                "\",\"name\":\"Channel " + std::to_string(i) + "\",\"colorR\":0.5}";
    const auto frame = ScriptedHost::frameBytes(3, list + "]}");
    std::atomic<bool> flooding{true};
    std::atomic<size_t> sent{0};
    std::thread flood(
        [&]
        {
            while (flooding)
            {
                plugin.host.sendRaw(frame);
                sent += frame.size();
            }
        });

    // Counted once the plug-in is several MiB behind, from then on for three seconds.
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + 20000;
    while (sent < (8u << 20) && juce::Time::getMillisecondCounterHiRes() < deadline)
        juce::Thread::sleep(5);
    const auto sentBefore = sent.load();
    const auto blocksBefore = plugin.blocksPlayed.load();
    const auto listsBefore = plugin.client().channelsVersion();
    const auto windowEnd = juce::Time::getMillisecondCounterHiRes() + 3000;
    int frames = 0;
    for (;;)
    {
        const auto remaining = (int)(windowEnd - juce::Time::getMillisecondCounterHiRes());
        if (remaining <= 0)
            break;
        if (plugin.host.nextFrameOf(FrameType::Audio, remaining))
            ++frames;
    }
    const int played = plugin.blocksPlayed - blocksBefore;
    const auto flooded = sent - sentBefore;
    flooding = false;
    flood.join();

    ASSERT_GE(sentBefore, 8u << 20) << "the flood never got going";
    EXPECT_GT(flooded, 2u << 20) << "the plug-in stopped taking the flood";
    EXPECT_GT(plugin.client().channelsVersion(), listsBefore);
    // Two 10 ms blocks make one 20 ms frame: 50 a second when the audio thread keeps time. Half
    // of them arriving within the window leaves room for a slow machine, and none for a worker
    // held at the socket.
    ASSERT_GE(played, 100) << "the audio thread stalled";
    EXPECT_GE(frames, played / 4) << frames << " frames for " << played << " blocks";
    EXPECT_TRUE(plugin.client().isConnected());
}

TEST(HostileHost, ThousandConnectAndDisconnectCycles)
{
    FakeDnsSd dns;
    ScriptedHost host;
    dns.answerResolve("Studio", {"127.0.0.1", host.port()});
    OmbrantClient client(dns);
    client.startBrowsing();
    tessarin::ombrant::DiscoveredHost studio;
    studio.name = "Studio";
    for (int i = 0; i < 1000; ++i)
    {
        client.connectToHost(studio);
        ASSERT_TRUE(host.accept()) << "cycle " << i;
        ASSERT_TRUE(host.nextFrameOf(FrameType::Hello)) << "cycle " << i;
        client.disconnect();
        ASSERT_TRUE(host.peerClosed()) << "cycle " << i;
        if (i % 50 == 0)
            pumpMessages(1); // keep the notification queue short
    }
    pumpMessages(10);
    EXPECT_EQ(dns.liveOperations(), 1);
}

TEST(HostileHost, TwoHundredProcessorLifetimesWithTheEditorOpened)
{
    for (int i = 0; i < 200; ++i)
    {
        FakeDnsSd dns;
        auto processor = std::make_unique<TessarinOmbrantProcessor>(dns);
        processor->prepareToPlay(44100.0, 256);
        std::unique_ptr<juce::AudioProcessorEditor> editor(processor->createEditor());
        ASSERT_NE(editor, nullptr);
        dns.announce("Studio");
        pumpMessages(1);
        editor.reset();
        processor->releaseResources();
        processor.reset();
    }
    pumpMessages(10);
}
