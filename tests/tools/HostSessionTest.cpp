/*
 * Drives a HostSession directly with framed bytes and checks what it answers and what it counts,
 * with no socket involved. Tests build frames with FrameCodec and feed them through receive with a
 * chosen time in milliseconds. They then split takeOutput back into frames, which must be whole.
 * The fixture's sample callback adds up decoded audio, and PingingSession differs only in a 1000
 * ms ping interval driven by tick. The last tests cover reading channel catalogs from JSON and the
 * summary built from several connection reports.
 */
#include "tools/ombrant-testhost/HostSession.h"
#include "tools/ombrant-testhost/HostSummary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tessarin::ombrant;

using tessarin::ombrant::FrameCodec;
using tessarin::ombrant::FrameType;
using tessarin::ombrant::testhost::ChannelCatalog;
using tessarin::ombrant::testhost::HostSession;

namespace
{
struct Frame
{
    FrameType type;
    std::string payload;
};

juce::MemoryBlock frameOf(FrameType type, const std::string& payload)
{
    return FrameCodec::makeFrame(type, juce::MemoryBlock(payload.data(), payload.size()));
}

// Extracts whole frames from the start. The offset check fails the test when bytes are left after
// the last whole frame, such as a frame cut short.
std::vector<Frame> framesIn(const juce::MemoryBlock& bytes)
{
    std::vector<Frame> frames;
    std::size_t offset = 0;
    FrameCodec::ReceivedFrame frame;
    while (FrameCodec::extractFrame(bytes, offset, frame) == FrameCodec::ExtractResult::Frame)
        frames.push_back({frame.type, std::string((const char*)frame.payload, frame.payloadSize)});
    EXPECT_EQ(offset, bytes.getSize()) << "trailing bytes that are no whole frame";
    return frames;
}

struct SessionFixture : ::testing::Test
{
    // The callback adds every sample count the session hands on from its audio path to samples.
    explicit SessionFixture(double pingIntervalMs = 0.0)
        : session(
              1, "127.0.0.1:1", catalog, pingIntervalMs,
              [this](const float*, int count) { samples += count; }, nullptr, 0.0)
    {
    }

    // What the session answers to these bytes.
    std::vector<Frame> exchange(const juce::MemoryBlock& bytes, double nowMs = 0.0)
    {
        EXPECT_TRUE(session.receive(bytes.getData(), bytes.getSize(), nowMs));
        return framesIn(session.takeOutput());
    }

    std::vector<Frame> select(const std::string& payload)
    {
        return exchange(frameOf(FrameType::SelectChannel, payload));
    }

    ChannelCatalog catalog = ChannelCatalog::makeDefault();
    long samples = 0;
    // Declared after catalog and samples, so both are constructed before the session is built with
    // them.
    HostSession session;
};

struct PingingSession : SessionFixture
{
    PingingSession() : SessionFixture(1000.0) {}
};

// With this payload hello.exact comes out true; the same fields with a space after a colon give
// false.
const std::string hello = R"({"protocolVersion":1,"clientName":"Tessarin Ombrant","role":"vst3"})";
} // namespace

TEST_F(SessionFixture, AnswersHelloWithTheChannelListBeforeReady)
{
    const auto out = exchange(frameOf(FrameType::Hello, hello));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].type, FrameType::ChannelList);
    EXPECT_EQ(out[1].type, FrameType::Ready);

    // The list as the plug-in reads it.
    const auto channels =
        FrameCodec::parseChannelList(out[0].payload.data(), out[0].payload.size());
    ASSERT_EQ(channels.size(), 4u);
    EXPECT_EQ(channels[1].id, "stage");
    EXPECT_EQ(channels[1].name, "Stage Manager");
    EXPECT_EQ(channels[1].abbreviation, "SM");
    EXPECT_FLOAT_EQ(channels[1].colorR, 0.95f);

    const auto& h = session.stats().hello;
    EXPECT_TRUE(h.exact);
    EXPECT_EQ((int)h.protocolVersion, 1);
    EXPECT_EQ(h.clientName, "Tessarin Ombrant");
    EXPECT_EQ(h.role, "vst3");

    // A second Hello is recorded, not answered again.
    const auto spaced = R"({"protocolVersion": 1, "clientName":"Other","role":"vst3"})";
    // The spaced payload still parses: its clientName replaces the first one while exact turns
    // false.
    EXPECT_TRUE(exchange(frameOf(FrameType::Hello, spaced)).empty());
    EXPECT_EQ(session.stats().hello.count, 2);
    EXPECT_FALSE(session.stats().hello.exact);
    EXPECT_EQ(session.stats().hello.clientName, "Other");
}

TEST_F(SessionFixture, AnswersEverySelectionAndKeepsTheLastAccepted)
{
    struct Case
    {
        std::string request;
        std::string answer;
        bool hasSelection;
        const char* selected;
    };
    // Four of the seven requests are refused, and each refusal leaves the last accepted channel,
    // stage, selected. The null request is accepted: it clears the id to empty while hasSelection
    // stays true.
    const Case cases[] = {
        {R"({"channelId":"stage"})", R"({"ok": true, "channelId": "stage"})", true, "stage"},
        // Ids are exact: the plug-in sends the id as the list spells it.
        {R"({"channelId":"STAGE"})",
         R"({"ok": false, "channelId": "STAGE", "error": "unknown channel"})", true, "stage"},
        {R"({"channelId":"nope"})",
         R"({"ok": false, "channelId": "nope", "error": "unknown channel"})", true, "stage"},
        {"not json", R"({"ok": false, "channelId": null, "error": "malformed request"})", true,
         "stage"},
        {R"({"channel":"stage"})",
         R"({"ok": false, "channelId": null, "error": "malformed request"})", true, "stage"},
        {R"({"channelId":null})", R"({"ok": true, "channelId": null})", true, ""},
        {R"({"channelId":"audio"})", R"({"ok": true, "channelId": "audio"})", true, "audio"},
    };
    int rejected = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.request);
        const auto out = select(c.request);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].type, FrameType::SelectResult);
        EXPECT_EQ(out[0].payload, c.answer);
        // Refusals are counted from the answer text; with these cases rejected ends at 4 and
        // selectRequests at 7.
        rejected += c.answer.find("false") != std::string::npos ? 1 : 0;
        EXPECT_EQ(session.stats().hasSelection, c.hasSelection);
        EXPECT_EQ(session.stats().selectedChannel, c.selected);
    }
    EXPECT_EQ(session.stats().selectRequests, (int)std::size(cases));
    EXPECT_EQ(session.stats().selectRejected, rejected);
}

TEST_F(SessionFixture, ReadsFramesWhateverWayTheBytesAreCut)
{
    juce::MemoryBlock stream = frameOf(FrameType::Hello, hello);
    stream.append(frameOf(FrameType::SelectChannel, R"({"channelId":"audio"})").getData(),
                  frameOf(FrameType::SelectChannel, R"({"channelId":"audio"})").getSize());
    stream.append(frameOf(FrameType::Pong, "").getData(), 5);

    // One byte at a time: every frame is answered once its last byte is in.
    std::vector<Frame> trickled;
    for (size_t i = 0; i < stream.getSize(); ++i)
    {
        ASSERT_TRUE(session.receive(static_cast<const char*>(stream.getData()) + i, 1, 0.0));
        for (auto& f : framesIn(session.takeOutput()))
            trickled.push_back(f);
    }
    // Hello draws ChannelList and Ready and the selection one SelectResult, hence three answers.
    // The Pong gets none and, with no Ping sent, counts as unanswered.
    ASSERT_EQ(trickled.size(), 3u);
    EXPECT_EQ(trickled[2].type, FrameType::SelectResult);
    EXPECT_EQ(session.stats().framesReceived, 3u);
    EXPECT_EQ(session.stats().unansweredPongs, 1);
    EXPECT_EQ(session.stats().bytesReceived, stream.getSize());
}

TEST_F(SessionFixture, CountsFramesOnlyAHostSendsAndDropsTheStreamOnABadLength)
{
    // Ping and ChannelList are frames a host sends, so receiving them counts as unexpected. Type
    // 99 counts as unknown, and a five-byte Audio payload as malformed audio that never reaches
    // the decoder.
    exchange(frameOf(FrameType::Ping, ""));
    exchange(frameOf(FrameType::ChannelList, "{}"));
    exchange(frameOf((FrameType)99, "x"));
    exchange(frameOf(FrameType::Audio, "short"));
    EXPECT_EQ(session.stats().unexpectedFrames, 2);
    EXPECT_EQ(session.stats().unknownFrames, 1);
    EXPECT_EQ(session.stats().malformedAudio, 1);
    EXPECT_EQ(session.audio().frames, 0u);

    const std::uint8_t zeroLength[] = {0, 0, 0, 0, 1};
    EXPECT_FALSE(session.receive(zeroLength, sizeof(zeroLength), 0.0));
    EXPECT_TRUE(session.stats().protocolError);
    // Nothing more is read from a broken stream.
    const auto more = frameOf(FrameType::Hello, hello);
    // A stream that hit a protocol error refuses every later call, so this well-formed Hello is
    // never recorded.
    EXPECT_FALSE(session.receive(more.getData(), more.getSize(), 0.0));
    EXPECT_FALSE(session.stats().hello.received);
}

TEST_F(SessionFixture, PassesAudioFramesToTheDecoderBySequence)
{
    // A valid Opus packet: a single TOC byte for a 20 ms CELT frame with no data decodes as
    // silence of the right length.
    const std::uint8_t packet[] = {0xF8};
    // Sequence 2 is left out, which makes one gap. The sink still receives four 960-sample frames,
    // 3840 samples, because the hole is filled.
    for (std::uint32_t sequence : {0u, 1u, 3u})
    {
        FrameCodec::AudioHeader header{48000, 1, 960, sequence};
        const auto payload = FrameCodec::makeAudioPayload(header, packet, sizeof(packet));
        // Each frame arrives at 100 ms plus its sequence, so the first audio is at 100 ms.
        exchange(FrameCodec::makeFrame(FrameType::Audio, payload), 100.0 + sequence);
    }
    EXPECT_EQ(session.audio().frames, 3u);
    EXPECT_EQ(session.audio().sequenceGaps, 1u);
    EXPECT_EQ(session.audio().lastSequence, 3u);
    EXPECT_EQ(session.audio().decodeErrors, 0u);
    EXPECT_EQ(samples, 4 * 960);
    EXPECT_DOUBLE_EQ(session.stats().firstAudioMs, 100.0);
}

TEST_F(PingingSession, PingsOnTheIntervalAndTimesThePongs)
{
    // With a 1000 ms interval nothing is sent at 999 ms, and one 5-byte Ping goes out at 1000 ms.
    session.tick(999.0);
    EXPECT_TRUE(framesIn(session.takeOutput()).empty());
    session.tick(1000.0);
    const auto out = session.takeOutput();
    ASSERT_EQ(out.getSize(), 5u);
    EXPECT_EQ(std::string((const char*)out.getData(), 5), std::string("\0\0\0\x01\x20", 5));

    // A late tick sends one Ping and stays on the grid.
    session.tick(3500.0);
    // The 2000 and 3000 ms slots were missed, yet only one Ping goes out; the next tick is 4000
    // ms, the next multiple of 1000 after 3500.
    EXPECT_EQ(framesIn(session.takeOutput()).size(), 1u);
    EXPECT_DOUBLE_EQ(session.nextTickMs(), 4000.0);

    // The Pong at 1012 answers the Ping of 1000 (12 ms) and the one at 3504 the Ping of 3500 (4
    // ms). The third finds no Ping outstanding, so the mean is 8 ms and the maximum 12.
    exchange(frameOf(FrameType::Pong, ""), 1012.0);
    exchange(frameOf(FrameType::Pong, ""), 3504.0);
    exchange(frameOf(FrameType::Pong, ""), 3600.0);
    const auto& s = session.stats();
    EXPECT_EQ(s.pingsSent, 2);
    EXPECT_EQ(s.pongs, 2);
    EXPECT_EQ(s.unansweredPongs, 1);
    EXPECT_DOUBLE_EQ(s.roundTripMs.max(), 12.0);
    EXPECT_DOUBLE_EQ(s.roundTripMs.mean(), 8.0);
}

TEST(ChannelCatalog, ReadsAListObjectOrABareArrayAndRefusesAnythingElse)
{
    ChannelCatalog catalog;
    juce::String error;
    // From the bare array, the empty id and the non-object entry are dropped, the numeric id 7
    // becomes the string "7", and order is kept.
    ASSERT_TRUE(ChannelCatalog::fromJson(
        R"([{"id":"a","name":"A"},{"id":""},{"id":7},"stray",{"id":"b","colorR":"0.5"}])", catalog,
        error));
    EXPECT_EQ(catalog.ids(), (std::vector<std::string>{"a", "7", "b"}));
    EXPECT_TRUE(catalog.contains("7"));
    EXPECT_FALSE(catalog.contains("A"));
    // Sent as written, odd values included, for the plug-in to read its own way.
    const auto payload = catalog.channelListPayload();
    const auto channels = FrameCodec::parseChannelList(payload.getData(), payload.getSize());
    ASSERT_EQ(channels.size(), 3u);
    // colorR was given as the string "0.5" and is passed through unchanged; the plug-in's parser
    // reads it as 0.5.
    EXPECT_FLOAT_EQ(channels[2].colorR, 0.5f);

    ASSERT_TRUE(ChannelCatalog::fromJson(R"({"channels":[{"id":"x"}],"extra":1})", catalog, error));
    EXPECT_EQ(catalog.ids(), (std::vector<std::string>{"x"}));

    // Empty text, broken JSON, a channels value that is no array, a missing channels key and a
    // bare number are each refused with an error message. The catalog is left as it was.
    for (const char* bad : {"", "{", R"({"channels":{}})", R"({"list":[]})", "42"})
    {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ChannelCatalog::fromJson(bad, catalog, error));
        EXPECT_TRUE(error.isNotEmpty());
        EXPECT_EQ(catalog.ids(), (std::vector<std::string>{"x"})); // unchanged
    }
}

TEST(HostSummary, ReportsTheLastSelectionAndTheBusiestConnectionsCorrelation)
{
    using namespace tessarin::ombrant::testhost;
    ConnectionReport first, second;
    first.session.id = 1;
    first.session.hasSelection = true;
    first.session.selectedChannel = "stage";
    first.audio.frames = 300;
    first.audio.sequenceGaps = 1;
    // A valid alignment with lag 480 samples, correlation 0.9512 and overlap 96000, scaled by
    // 1.0013 over 9 windows.
    first.alignment =
        tessarin::ombrant::tools::ScaledAlignment{{true, 480, 0.9512, 96000}, 1.0013, 9};
    second.session.id = 2;
    second.audio.frames = 20;
    second.audio.duplicateFrames = 2;
    second.alignment = tessarin::ombrant::tools::ScaledAlignment{{true, 0, 0.1, 960}, 1.0, 0};

    RunInfo run;
    run.serviceName = "Host";
    run.port = 1234;
    run.registeredMs = 12.3;
    const auto summary = makeSummary(run, {first, second});
    // Totals add up over connections: 300 + 20 = 320 frames, 1 gap and 2 duplicates. The
    // correlation reported is that of the first connection, which carried more frames.
    EXPECT_EQ(summary["connections"], juce::var(2));
    EXPECT_EQ(summary["selectedChannel"], juce::var("stage"));
    EXPECT_EQ(summary["correlation"], juce::var(0.9512));
    EXPECT_EQ(summary["totals"]["frames"], juce::var((juce::int64)320));
    EXPECT_EQ(summary["totals"]["sequenceGaps"], juce::var((juce::int64)1));
    EXPECT_EQ(summary["totals"]["duplicateFrames"], juce::var((juce::int64)2));
    EXPECT_EQ(summary["service"]["port"], juce::var(1234));
    // A lag of 480 samples is reported as 10 ms, that is 48 samples per millisecond.
    EXPECT_EQ(summary["sessions"][0]["correlation"]["lagMs"], juce::var(10.0));
    EXPECT_EQ(summary["sessions"][0]["correlation"]["timeScale"], juce::var(1.0013));
    EXPECT_TRUE(summary["sessions"][1]["selectedChannel"].isVoid());

    // With no connection nothing is made up.
    const auto empty = makeSummary(run, {});
    EXPECT_TRUE(empty["correlation"].isVoid());
    EXPECT_TRUE(empty["selectedChannel"].isVoid());
}
