/*
 * Tests RetrySchedule's backoff and the whole life of a ClientSession. That covers choosing a
 * host, attempts and their failures, the handshake deadline, drops and how each one sets the next
 * delay, announcements, withdrawals and restores, and the channel requests the session writes.
 * Every test runs on a fake clock held by Rig. Host frames are built with FrameCodec and fed to
 * receive, and the session's output is cut back into frames with the same codec. The calls follow
 * a driver's order: connectTo, attemptDue, attemptStarted, then connectionOpened or attemptFailed,
 * then receive, tick and connectionLost, with outputSent marking written bytes as gone.
 */
#include "link/ClientSession.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

using namespace tessarin::ombrant;

using tessarin::ombrant::ClientSession;
using tessarin::ombrant::DiscoveredHost;
using tessarin::ombrant::FrameCodec;
using tessarin::ombrant::FrameType;
using tessarin::ombrant::RetrySchedule;
using Failure = ClientSession::Failure;
using Phase = ClientSession::Phase;

namespace
{
// Only the name is set; the tests below match hosts by name, and a second host with another domain
// still counts as the same host.
DiscoveredHost hostNamed(const std::string& name)
{
    DiscoveredHost host;
    host.name = name;
    return host;
}

struct Sent
{
    FrameType type;
    std::string payload;
};

// Cuts the session's output into frames with the codec and marks it sent.
std::vector<Sent> takeSent(ClientSession& session)
{
    std::vector<Sent> frames;
    const auto& out = session.output();
    std::size_t offset = 0;
    FrameCodec::ReceivedFrame frame;
    while (FrameCodec::extractFrame(out.data(), out.size(), offset, frame) ==
           FrameCodec::ExtractResult::Frame)
        frames.push_back({frame.type, std::string(reinterpret_cast<const char*>(frame.payload),
                                                  frame.payloadSize)});
    // extractFrame leaves offset in place at an incomplete frame, so an offset short of the output
    // size means a partial frame was written.
    EXPECT_EQ(offset, out.size()) << "the output holds a partial frame";
    session.outputSent();
    return frames;
}

// Keeps only SelectChannel payloads, so Hello, Pong and audio in the same output do not disturb
// the comparisons.
std::vector<std::string> selectsIn(const std::vector<Sent>& frames)
{
    std::vector<std::string> selects;
    for (const auto& frame : frames)
        if (frame.type == FrameType::SelectChannel)
            selects.push_back(frame.payload);
    return selects;
}

// Builds the expected request with the codec, so the tests compare bytes without spelling out the
// JSON; select("") is the request for no channel.
std::string select(const char* id)
{
    return FrameCodec::makeSelectChannelPayload(id).toString().toStdString();
}

// The ids are pasted in unescaped, so they must not contain quotes or backslashes.
std::string channelList(const std::vector<std::string>& ids)
{
    std::string json = "{\"channels\":[";
    for (size_t i = 0; i < ids.size(); ++i)
        json += (i > 0 ? "," : "") + std::string("{\"id\":\"") + ids[i] + "\"}";
    return json + "]}";
}

// A session on a fake clock, connected to "Studio" on demand.
struct Rig
{
    double now = 1000.0;
    ClientSession session{1234};

    // connectTo is called only from idle, so a session left waiting after a drop keeps its host
    // and schedule and connects on its due attempt. A failing ASSERT inside this void helper ends
    // only the helper, not the calling test.
    void connect()
    {
        if (session.phase() == Phase::idle)
            session.connectTo(hostNamed("Studio"), now);
        ASSERT_TRUE(session.attemptDue(now).has_value());
        session.attemptStarted(now);
        session.connectionOpened(now);
        ASSERT_TRUE(session.isConnected());
    }

    // Each payload arrives as one whole frame, and receive must report the stream readable.
    void hostSends(FrameType type, const std::string& payload = {})
    {
        const auto frame =
            FrameCodec::makeFrame(type, juce::MemoryBlock(payload.data(), payload.size()));
        EXPECT_TRUE(session.receive(frame.getData(), frame.getSize(), now));
    }

    // How long after `now` the next attempt is due.
    double delayToNextAttempt() const
    {
        // -1 stands for "no attempt scheduled", which makes the range checks fail instead of
        // dereferencing an empty optional.
        const auto due = session.nextAttemptMs();
        return due ? *due - now : -1.0;
    }

    // Three failed attempts, so that the next delay after a drop is the 4 s step unless the
    // connection changes the schedule.
    void failThreeTimes()
    {
        // now jumps to each due time, so the three failures use the 500, 1000 and 2000 ms steps
        // and leave 4000 ms as the next step.
        session.connectTo(hostNamed("Studio"), now);
        for (int i = 0; i < 3; ++i)
        {
            session.attemptStarted(now);
            session.attemptFailed(Failure::connectFailed, now);
            now = *session.nextAttemptMs();
        }
    }
};
} // namespace

//==============================================================================
TEST(RetrySchedule, StepsDoubleToTenSecondsWithBoundedJitter)
{
    // Each base delay doubles from 500 ms and stops at 10000, and every draw must land within 20%
    // of its base. The seeds tried include the largest 32-bit value.
    const double expected[] = {500, 1000, 2000, 4000, 8000, 10000, 10000, 10000};
    for (std::uint32_t seed : {1u, 2u, 99u, 0xFFFFFFFFu})
    {
        RetrySchedule schedule(seed);
        for (double base : expected)
        {
            const double delay = schedule.nextDelayMs();
            EXPECT_GE(delay, base * 0.8) << "seed " << seed;
            EXPECT_LE(delay, base * 1.2) << "seed " << seed;
        }
    }
}

TEST(RetrySchedule, JitterSpreadsInstancesAndResetsWork)
{
    // Many instances at the 10 s step do not retry in step.
    double lowest = 1e9, highest = 0;
    // Across 64 seeds, delays at the longest step must reach below 9 s and above 11 s, so the
    // jitter spreads over most of its 8 to 12 s range.
    for (std::uint32_t seed = 0; seed < 64; ++seed)
    {
        RetrySchedule schedule(seed);
        schedule.skipToLongest();
        const double delay = schedule.nextDelayMs();
        lowest = std::min(lowest, delay);
        highest = std::max(highest, delay);
    }
    EXPECT_LT(lowest, 9000.0);
    EXPECT_GT(highest, 11000.0);

    RetrySchedule schedule(7);
    for (int i = 0; i < 4; ++i)
        schedule.nextDelayMs();
    // After reset the next delay is back at the first step: at most 600, the top of 500 plus 20%.
    schedule.reset();
    EXPECT_LE(schedule.nextDelayMs(), 600.0);
}

//==============================================================================
TEST(ClientSession, FailedAttemptsBackOffAndTheHostIsKept)
{
    Rig rig;
    rig.session.connectTo(hostNamed("Studio"), rig.now);
    // Each kind of failure advances the same schedule; the kind does not choose the step.
    const double bases[] = {500, 1000, 2000, 4000, 8000, 10000, 10000};
    const Failure failures[] = {Failure::resolveFailed, Failure::lookupFailed,
                                Failure::connectFailed, Failure::connectFailed,
                                Failure::resolveFailed, Failure::connectFailed,
                                Failure::lookupFailed};
    for (size_t i = 0; i < std::size(bases); ++i)
    {
        ASSERT_TRUE(rig.session.attemptDue(rig.now));
        EXPECT_EQ(rig.session.attemptDue(rig.now)->name, "Studio");
        rig.session.attemptStarted(rig.now);
        EXPECT_FALSE(rig.session.attemptDue(rig.now)) << "no second attempt while one runs";
        rig.session.attemptFailed(failures[i], rig.now);
        const double delay = rig.delayToNextAttempt();
        EXPECT_GE(delay, bases[i] * 0.8) << "attempt " << i;
        EXPECT_LE(delay, bases[i] * 1.2) << "attempt " << i;
        // One millisecond before the drawn delay nothing is due yet, so nextAttemptMs marks the
        // exact time the next attempt falls due.
        EXPECT_FALSE(rig.session.attemptDue(rig.now + delay - 1.0));
        rig.now += delay;
    }
}

// With no earlier failures, every kind of drop leads to the first step. The drop also empties the
// channel list and the output, and takeChanges reports both a channel change and a connection
// change.
TEST(ClientSession, EveryDropSchedulesAPromptRetryAndClearsTheChannels)
{
    for (auto failure :
         {Failure::closedByHost, Failure::readFailed, Failure::sendFailed, Failure::protocolError})
    {
        SCOPED_TRACE((int)failure);
        Rig rig;
        rig.connect();
        rig.hostSends(FrameType::ChannelList, channelList({"A"}));
        ASSERT_EQ(rig.session.channels().size(), 1u);
        rig.session.takeChanges();

        rig.session.connectionLost(failure, rig.now);
        EXPECT_EQ(rig.session.phase(), Phase::waiting);
        EXPECT_TRUE(rig.session.channels().empty());
        const auto changes = rig.session.takeChanges();
        EXPECT_TRUE(changes.channels && changes.connection);
        EXPECT_GE(rig.delayToNextAttempt(), 400.0);
        EXPECT_LE(rig.delayToNextAttempt(), 600.0);
        EXPECT_TRUE(rig.session.output().empty());
    }
}

// failThreeTimes leaves the schedule at its 4 s step, which with jitter is 3200 to 4800 ms. The
// connection resets the schedule to the first step only when the host spoke, with Ready or a
// channel list, and the connection stayed up 10 s. Staying up 9 s, or 10 s of silence, keeps the 4
// s step.
TEST(ClientSession, WhatTheLastConnectionDidDecidesTheNextDelay)
{
    struct Case
    {
        const char* what;
        std::function<void(Rig&)> during; // runs on the connection before it drops
        double minDelay, maxDelay;
    };
    // Builds a during step in which the host sends Ready at the opening and the connection then
    // stays up for lastedMs.
    const auto readyThen = [](double lastedMs)
    {
        return [lastedMs](Rig& rig)
        {
            rig.hostSends(FrameType::Ready);
            rig.now += lastedMs;
        };
    };
    const Case cases[] = {
        // Three failures first put the schedule at its 4 s step.
        {"Ready, then 10 s up: back to the first step", readyThen(10000), 400, 600},
        {"ChannelList, then 10 s up: back to the first step",
         [](Rig& rig)
         {
             rig.hostSends(FrameType::ChannelList, channelList({"A"}));
             rig.now += 10000;
         },
         400, 600},
        {"Ready, but only 9 s up: the schedule goes on", readyThen(9000), 3200, 4800},
        {"10 s up without Ready: the schedule goes on", [](Rig& rig) { rig.now += 10000; }, 3200,
         4800},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.failThreeTimes();
        rig.connect();
        c.during(rig);
        rig.session.connectionLost(Failure::closedByHost, rig.now);
        EXPECT_GE(rig.delayToNextAttempt(), c.minDelay);
        EXPECT_LE(rig.delayToNextAttempt(), c.maxDelay);
    }
}

// An Error earns the longest step only if the close comes within 2 s of the latest Error: 2000 ms
// still counts, 2100 does not. With Errors at 0 and 3000 and the drop at 4500, the drop is 1500 ms
// after the latest Error, so it counts. On a connection that sent Ready and lasted hours, an old
// Error does not count and the first step follows.
TEST(ClientSession, OnlyAnErrorRightBeforeTheCloseEarnsTheLongestStep)
{
    constexpr double hour = 3600.0 * 1000.0;
    struct Case
    {
        const char* what;
        bool ready;                  // the host sent Ready as the connection opened
        std::vector<double> errorAt; // when the host sent Error, from the opening
        double dropAt;
        double minDelay, maxDelay;
    };
    // The schedule stands at its 4 s step; the longest step is 8-12 s, the first 0.4-0.6 s.
    const Case cases[] = {
        {"Error, then the close at once", false, {0}, 0, 8000, 12000},
        {"Error, then the close 2 s later", false, {0}, 2000, 8000, 12000},
        {"Error, then the close 2.1 s later: the schedule goes on", false, {0}, 2100, 3200, 4800},
        {"a late Error counts from when it came", false, {5000}, 6500, 8000, 12000},
        {"the latest of several Errors counts", false, {0, 3000}, 4500, 8000, 12000},
        {"an Error long ago on a healthy connection: the first step",
         true,
         {0},
         3 * hour,
         400,
         600},
        {"an Error just before a healthy connection closes",
         true,
         {3 * hour - 1000},
         3 * hour,
         8000,
         12000},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.failThreeTimes();
        rig.connect();
        // opened anchors each case's times: errorAt and dropAt are offsets from it.
        const double opened = rig.now;
        if (c.ready)
            rig.hostSends(FrameType::Ready);
        for (double at : c.errorAt)
        {
            rig.now = opened + at;
            rig.hostSends(FrameType::Error, "{\"message\":\"full\"}");
        }
        rig.now = opened + c.dropAt;
        rig.session.connectionLost(Failure::closedByHost, rig.now);
        EXPECT_GE(rig.delayToNextAttempt(), c.minDelay);
        EXPECT_LE(rig.delayToNextAttempt(), c.maxDelay);
    }

    // An Error belongs to its connection: the user's next pick, dropped at once, is retried soon.
    Rig rig;
    rig.connect();
    rig.hostSends(FrameType::Error, "{\"message\":\"full\"}");
    rig.session.connectionLost(Failure::closedByHost, rig.now);
    // The longest step shows the Error counted; the user then connects again at once with
    // connectTo instead of waiting out that step.
    ASSERT_GE(rig.delayToNextAttempt(), 8000.0);
    rig.now += 100;
    rig.session.connectTo(hostNamed("Studio"), rig.now);
    rig.connect();
    rig.now += 100;
    // The drop after the user's new connectTo gets the first step, so neither the earlier Error
    // nor the longest step carries over.
    rig.session.connectionLost(Failure::readFailed, rig.now);
    EXPECT_LE(rig.delayToNextAttempt(), 600.0);
}

// Any whole frame received before handshakeTimeoutMs, even of a type the client does not know,
// counts as the host speaking and clears the deadline for good. Receiving nothing, or only part of
// a frame, drops the connection exactly at the deadline, and the retry follows the schedule.
TEST(ClientSession, AHostThatSaysNothingAfterTheHelloIsDropped)
{
    const auto frame = [](FrameType type, const std::string& payload = {})
    {
        const auto bytes =
            FrameCodec::makeFrame(type, juce::MemoryBlock(payload.data(), payload.size()));
        return std::string(static_cast<const char*>(bytes.getData()), bytes.getSize());
    };
    const std::string ping = frame(FrameType::Ping);
    struct Case
    {
        const char* what;
        std::vector<std::pair<double, std::string>> received; // from the opening, bytes
        bool dropped;
    };
    const Case cases[] = {
        {"nothing at all", {}, true},
        {"part of a frame", {{5000, ping.substr(0, 4)}}, true},
        {"a Ping at 9.9 s", {{9900, ping}}, false},
        {"a frame completed at 9.9 s", {{100, ping.substr(0, 4)}, {9900, ping.substr(4)}}, false},
        {"Ready at once", {{0, frame(FrameType::Ready)}}, false},
        {"a channel list", {{3000, frame(FrameType::ChannelList, "{\"channels\":[]}")}}, false},
        {"an Error", {{9000, frame(FrameType::Error, "{}")}}, false},
        {"a frame of a type this client does not know", {{9900, frame(FrameType{0x7E})}}, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.connect();
        const double opened = rig.now;
        // nextTimerMs gives the time at which the driver must next call tick.
        EXPECT_EQ(rig.session.nextTimerMs(), opened + ClientSession::handshakeTimeoutMs);
        for (const auto& [at, bytes] : c.received)
        {
            rig.now = opened + at;
            // tick runs before each receive, so a deadline that had already passed would fire
            // first.
            rig.session.tick(rig.now);
            ASSERT_TRUE(rig.session.receive(bytes.data(), bytes.size(), rig.now));
        }
        rig.now = opened + ClientSession::handshakeTimeoutMs - 1.0;
        rig.session.tick(rig.now);
        ASSERT_TRUE(rig.session.isConnected()) << "dropped before its time";

        rig.now += 1.0;
        rig.session.tick(rig.now);
        EXPECT_EQ(rig.session.isConnected(), !c.dropped);
        EXPECT_FALSE(rig.session.nextTimerMs()) << "the deadline outlived its reason";
        if (c.dropped)
        {
            // Tried again on the normal schedule, here its first step.
            EXPECT_GE(rig.delayToNextAttempt(), 400.0);
            EXPECT_LE(rig.delayToNextAttempt(), 600.0);
        }
        else
        {
            // An hour later the session is still connected: once cleared, the deadline does not
            // come back.
            rig.now += 3600.0 * 1000.0;
            rig.session.tick(rig.now);
            EXPECT_TRUE(rig.session.isConnected());
        }
    }
}

// The deadline belongs to each connection, so Ready on the previous connection does not spare the
// next one. The readFailed drop used the first step; the timeout that follows draws the 1 s step,
// because the silent connection never reset the schedule.
TEST(ClientSession, EveryConnectionMustSpeakAfresh)
{
    Rig rig;
    rig.connect();
    rig.hostSends(FrameType::Ready);
    rig.session.connectionLost(Failure::readFailed, rig.now);
    rig.now = *rig.session.nextAttemptMs();

    // The host that answered last time says nothing now: the deadline runs from this Hello.
    rig.connect();
    const double opened = rig.now;
    EXPECT_EQ(rig.session.nextTimerMs(), opened + ClientSession::handshakeTimeoutMs);
    rig.now = opened + ClientSession::handshakeTimeoutMs;
    rig.session.tick(rig.now);
    EXPECT_EQ(rig.session.phase(), Phase::waiting);
    // A silent host never reset the schedule, so it goes on: the 1 s step.
    EXPECT_GE(rig.delayToNextAttempt(), 800.0);
    EXPECT_LE(rig.delayToNextAttempt(), 1200.0);

    // Nothing to time while waiting or idle.
    EXPECT_FALSE(rig.session.nextTimerMs());
    // disconnect moves the session to idle, and a tick a minute later starts nothing.
    rig.session.disconnect();
    rig.session.tick(rig.now + 60000.0);
    EXPECT_EQ(rig.session.phase(), Phase::idle);
}

// Five failures leave the schedule at its 8 s step (6.4 to 9.6 s), so an attempt due at once can
// only come from an announcement.
TEST(ClientSession, AnnouncementsRefreshAndWithdrawalsSteerTheNextAttempt)
{
    Rig rig;
    rig.session.connectTo(hostNamed("Studio"), rig.now);
    for (int i = 0; i < 5; ++i)
    {
        rig.session.attemptStarted(rig.now);
        rig.session.attemptFailed(Failure::connectFailed, rig.now);
    }
    ASSERT_GT(rig.delayToNextAttempt(), 6000.0);

    // Another host's announcement changes nothing; the chosen host's retries at once.
    DiscoveredHost other = hostNamed("Other");
    // An announcement under the chosen name makes an attempt due at once and replaces the stored
    // host, so the attempt uses the new domain.
    rig.session.hostAnnounced(other, rig.now);
    EXPECT_FALSE(rig.session.attemptDue(rig.now));
    DiscoveredHost back = hostNamed("Studio");
    back.domain = "example.";
    rig.session.hostAnnounced(back, rig.now);
    ASSERT_TRUE(rig.session.attemptDue(rig.now));
    EXPECT_EQ(rig.session.attemptDue(rig.now)->domain, "example.");

    // A withdrawn host is not tried until it is announced again.
    rig.session.hostWithdrawn("Studio");
    EXPECT_FALSE(rig.session.attemptDue(rig.now + 60000));
    // While the host is withdrawn nextAttemptMs is empty, so the driver has no time to wait for.
    EXPECT_FALSE(rig.session.nextAttemptMs());
    rig.session.hostAnnounced(hostNamed("Studio"), rig.now);
    EXPECT_TRUE(rig.session.attemptDue(rig.now));

    // Refresh: at once, and the schedule starts over.
    rig.session.attemptStarted(rig.now);
    rig.session.attemptFailed(Failure::connectFailed, rig.now);
    EXPECT_GT(rig.delayToNextAttempt(), 6000.0);
    // refresh makes an attempt due now and resets the schedule, so the next failure draws the
    // first step.
    rig.session.refresh(rig.now);
    EXPECT_TRUE(rig.session.attemptDue(rig.now));
    rig.session.attemptStarted(rig.now);
    rig.session.attemptFailed(Failure::connectFailed, rig.now);
    EXPECT_LE(rig.delayToNextAttempt(), 600.0);
}

// restoreHost takes a saved host name and the currently listed host of that name, or nullopt when
// none is listed.
TEST(ClientSession, HostChoicesAndRestores)
{
    Rig rig;
    rig.connect();
    rig.hostSends(FrameType::ChannelList, channelList({"A"}));

    // Restoring the host already in use keeps the connection and its channels.
    rig.session.restoreHost("Studio", hostNamed("Studio"), rig.now);
    EXPECT_TRUE(rig.session.isConnected());
    EXPECT_EQ(rig.session.channels().size(), 1u);

    // Restoring another, unlisted host ends the connection at once and waits for its announcement.
    rig.session.restoreHost("Booth", std::nullopt, rig.now);
    EXPECT_EQ(rig.session.phase(), Phase::waiting);
    EXPECT_TRUE(rig.session.channels().empty());
    EXPECT_FALSE(rig.session.attemptDue(rig.now + 60000));
    rig.session.hostAnnounced(hostNamed("Booth"), rig.now);
    ASSERT_TRUE(rig.session.attemptDue(rig.now));
    EXPECT_EQ(rig.session.attemptDue(rig.now)->name, "Booth");

    // A pick that arrives during an attempt abandons it without using a step of the schedule.
    rig.session.attemptStarted(rig.now);
    // attemptAbandoned makes the attempt due again at once, where attemptFailed would wait out a
    // step.
    rig.session.attemptAbandoned(rig.now);
    EXPECT_TRUE(rig.session.attemptDue(rig.now));

    // Disconnect: nothing more is tried, even when the host is announced.
    rig.connect();
    rig.session.disconnect();
    EXPECT_EQ(rig.session.phase(), Phase::idle);
    rig.session.hostAnnounced(hostNamed("Booth"), rig.now);
    EXPECT_FALSE(rig.session.attemptDue(rig.now + 60000));

    // Restoring no host is the same as disconnecting; restoring after it connects again.
    rig.session.restoreHost("Booth", hostNamed("Booth"), rig.now);
    EXPECT_TRUE(rig.session.attemptDue(rig.now));
    rig.session.restoreHost("", std::nullopt, rig.now);
    EXPECT_EQ(rig.session.phase(), Phase::idle);
}

//==============================================================================
TEST(ClientSession, HelloThenTheWantedChannelThenAudio)
{
    // Output order is Hello, then the wish set before connecting, then audio; nothing is written
    // while the session is not connected.
    Rig rig;
    rig.session.selectChannel("B");
    EXPECT_TRUE(rig.session.output().empty()) << "nothing is said while not connected";
    rig.connect();
    FrameCodec::AudioHeader header{48000, 1, 960, 7};
    const std::uint8_t packet[] = {0xFC, 1, 2};
    rig.session.appendAudio(header, packet, sizeof(packet));

    const auto sent = takeSent(rig.session);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].type, FrameType::Hello);
    EXPECT_EQ(sent[0].payload, FrameCodec::makeHelloPayload().toString().toStdString());
    EXPECT_EQ(sent[1].type, FrameType::SelectChannel);
    EXPECT_EQ(sent[1].payload, select("B"));
    EXPECT_EQ(sent[2].type, FrameType::Audio);
    // The audio frame must carry exactly what makeAudioPayload builds from the same header and
    // packet.
    const auto expected = FrameCodec::makeAudioPayload(header, packet, sizeof(packet));
    EXPECT_EQ(sent[2].payload,
              std::string(static_cast<const char*>(expected.getData()), expected.getSize()));

    // A Ping is answered; audio after a drop is not written.
    rig.hostSends(FrameType::Ping);
    const auto pong = takeSent(rig.session);
    ASSERT_EQ(pong.size(), 1u);
    EXPECT_EQ(pong[0].type, FrameType::Pong);
    EXPECT_TRUE(pong[0].payload.empty());
    // After the drop appendAudio writes nothing, so no audio waits for the next connection.
    rig.session.connectionLost(Failure::closedByHost, rig.now);
    rig.session.appendAudio(header, packet, sizeof(packet));
    EXPECT_TRUE(rig.session.output().empty());
}

// Host frames never drop the wish; they only decide when a request goes out. A list holding the
// wanted id repeats the request, and so does Ready when the last list held it. A list without the
// id, or one that does not parse, sends the empty request once, and repeating that same result
// sends nothing. The wanted "B" matches the listed "b", which then becomes the request and what
// wantedChannel reports.
TEST(ClientSession, TheWantedChannelBelongsToTheUser)
{
    struct Step
    {
        FrameType type;
        std::string payload;
        std::vector<std::string> expectedSelects;
    };
    struct Case
    {
        const char* what;
        std::vector<Step> steps;
        const char* wantedAfter;
    };
    const Case cases[] = {
        {"Ready before any list changes nothing",
         {{FrameType::Ready, "", {}},
          {FrameType::ChannelList, channelList({"A", "B"}), {select("B")}}},
         "B"},
        {"a list that loses the channel asks for none once and keeps the wish",
         {{FrameType::ChannelList, channelList({"A"}), {select("")}},
          {FrameType::ChannelList, channelList({"A"}), {}},
          {FrameType::Ready, "", {}},
          {FrameType::ChannelList, channelList({"A", "b"}), {select("b")}}},
         "b"},
        {"each list and Ready that has the channel repeats the request",
         {{FrameType::ChannelList, channelList({"B"}), {select("B")}},
          {FrameType::Ready, "", {select("B")}},
          {FrameType::ChannelList, channelList({"x", "B"}), {select("B")}}},
         "B"},
        {"a rejection and an Error change nothing",
         {{FrameType::SelectResult, "{\"ok\":false,\"channelId\":\"B\"}", {}},
          {FrameType::Error, "{\"message\":\"no\"}", {}}},
         "B"},
        {"a list that is not JSON asks for none but keeps the wish",
         {{FrameType::ChannelList, "{oops", {select("")}},
          {FrameType::ChannelList, channelList({"B"}), {select("B")}}},
         "B"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        Rig rig;
        rig.session.selectChannel("B");
        rig.connect();
        // The wish set before connecting goes out once, right behind Hello.
        ASSERT_EQ(selectsIn(takeSent(rig.session)), std::vector<std::string>{select("B")});
        for (const auto& step : c.steps)
        {
            rig.hostSends(step.type, step.payload);
            EXPECT_EQ(selectsIn(takeSent(rig.session)), step.expectedSelects)
                << "after frame type " << (int)step.type;
        }
        EXPECT_EQ(rig.session.wantedChannel(), juce::String(c.wantedAfter));
        EXPECT_TRUE(rig.session.isConnected());
    }
}

// The wish survives a drop even after a list lacked the channel. Each user selectChannel writes a
// request at once, repeats included. After selecting "" there is no wish, so a later list prompts
// no request.
TEST(ClientSession, TheWishOutlivesDropsAndUserSelectsGoOutAtOnce)
{
    Rig rig;
    rig.session.selectChannel("B");
    rig.connect();
    rig.hostSends(FrameType::ChannelList, channelList({"A"}));
    takeSent(rig.session);
    rig.session.connectionLost(Failure::readFailed, rig.now);
    rig.now = *rig.session.nextAttemptMs();

    // The next connection asks for the channel again right behind Hello.
    rig.connect();
    EXPECT_EQ(selectsIn(takeSent(rig.session)), std::vector<std::string>{select("B")});

    // A user's pick is sent at once, the same id again too, and an empty one as the null form.
    for (const char* id : {"A", "A", ""})
    {
        rig.session.selectChannel(id);
        EXPECT_EQ(selectsIn(takeSent(rig.session)), std::vector<std::string>{select(id)});
    }
    // With no wish, lists ask for nothing.
    rig.hostSends(FrameType::ChannelList, channelList({"A"}));
    EXPECT_TRUE(selectsIn(takeSent(rig.session)).empty());
}

TEST(ClientSession, AnUnreadableStreamDropsTheConnection)
{
    Rig rig;
    rig.connect();
    takeSent(rig.session);
    // A frame announced longer than the largest allowed.
    const std::uint8_t bad[] = {0x7F, 0xFF, 0xFF, 0xFF, 0x02};
    EXPECT_FALSE(rig.session.receive(bad, sizeof(bad), rig.now));
    EXPECT_EQ(rig.session.phase(), Phase::waiting);
    // After a protocol error the receive buffer's memory is released, not just emptied.
    EXPECT_EQ(rig.session.receiveBuffer().capacity(), 0u);

    // A frame split across reads is handled once whole.
    rig.now = *rig.session.nextAttemptMs();
    rig.connect();
    takeSent(rig.session);
    const auto ping = FrameCodec::makeFrame(FrameType::Ping, {});
    const auto* bytes = static_cast<const std::uint8_t*>(ping.getData());
    // The first three bytes leave the frame incomplete: receive still reports success, but nothing
    // is answered until the rest arrives.
    EXPECT_TRUE(rig.session.receive(bytes, 3, rig.now));
    EXPECT_TRUE(rig.session.output().empty());
    EXPECT_TRUE(rig.session.receive(bytes + 3, ping.getSize() - 3, rig.now));
    EXPECT_EQ(takeSent(rig.session).size(), 1u);
}
