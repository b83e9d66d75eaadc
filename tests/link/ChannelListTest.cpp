/*
 * Checks FrameCodec::parseChannelList against a table of payloads, from well formed to malformed,
 * too deep, or nested far past any stack. Then it checks the cap on how many channels are kept,
 * both in the parser and in what a ClientSession requests when the wanted channel falls beyond
 * that cap. Equality and printing for ChannelInfo are defined here so that whole lists compare in
 * one EXPECT_EQ and a failure shows every field.
 */
#include "link/ClientSession.h"
#include "link/FrameCodec.h"

#include <gtest/gtest.h>

#include <limits>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

using namespace tessarin::ombrant;

using tessarin::ombrant::ChannelInfo;
using tessarin::ombrant::FrameCodec;

namespace tessarin::ombrant
{
// For readable failures and whole-list comparison in the table below.
bool operator==(const ChannelInfo& a, const ChannelInfo& b)
{
    // std::tie compares all six fields in order, and the colours compare as exact floats.
    return std::tie(a.id, a.name, a.abbreviation, a.colorR, a.colorG, a.colorB) ==
           std::tie(b.id, b.name, b.abbreviation, b.colorR, b.colorG, b.colorB);
}

// gtest finds PrintTo by argument-dependent lookup, which is why it sits in the same namespace as
// ChannelInfo.
void PrintTo(const ChannelInfo& c, std::ostream* os)
{
    *os << "{id=" << c.id << " name=" << c.name << " abbreviation=" << c.abbreviation
        << " rgb=" << c.colorR << "," << c.colorG << "," << c.colorB << "}";
}
} // namespace tessarin::ombrant

namespace
{
// The default colour matches what the parser gives a channel that names none, as the first table
// case shows, so channel("a") is the expected form of a bare id.
ChannelInfo channel(std::string id, std::string name = {}, std::string abbreviation = {},
                    float r = 0.2f, float g = 0.45f, float b = 0.95f)
{
    return {std::move(id), std::move(name), std::move(abbreviation), r, g, b};
}

// nested(2) gives "[[0]]": levels arrays wrapped around inner, so the result alone is levels deep.
std::string nested(int levels, const std::string& inner = "0")
{
    return std::string(static_cast<size_t>(levels), '[') + inner +
           std::string(static_cast<size_t>(levels), ']');
}

// A list holding channel "a" plus a member "x" with the given value. The outer object is
// one level, so a value nested n deep makes the text n + 1 deep.
std::string listWithExtra(const std::string& x)
{
    return R"({"channels":[{"id":"a"}],"x":)" + x + "}";
}

struct Case
{
    const char* what;
    std::string payload;
    std::vector<ChannelInfo> expected;
};
} // namespace

TEST(ChannelList, BuildsTheListFromAChannelListPayload)
{
    // colorG 1e300 and colorB -1e300 overflow float, so the expected channel holds +inf and -inf.
    constexpr auto inf = std::numeric_limits<float>::infinity();
    const std::vector<ChannelInfo> onlyA = {channel("a")};

    // Every payload the parser cannot use gives an empty list rather than an error. The depth pair
    // fixes the limit: nested(63) inside the outer object is 64 deep and accepted, while
    // nested(64) is 65 deep and refused. The last three cases put 100 levels of brackets behind a
    // quote in an awkward spot. Each must still give an empty list, so that quote must not lead
    // the scanner to skip the brackets after it.
    const Case cases[] = {
        {"only an id: empty texts and the default colour", R"({"channels":[{"id":"a"}]})", onlyA},
        {"every key, in host order",
         R"({"v":2,"channels":[{"id":"2","name":"Stage","abbreviation":"ST","colorR":0.25,"colorG":1,"colorB":0,"extra":[1]},{"id":"1","name":"Foyer"}]})",
         {channel("2", "Stage", "ST", 0.25f, 1.0f, 0.0f), channel("1", "Foyer")}},
        {"null colours give 0, null texts give empty text",
         R"({"channels":[{"id":"a","name":null,"abbreviation":null,"colorR":null,"colorG":null,"colorB":null}]})",
         {channel("a", "", "", 0.0f, 0.0f, 0.0f)}},
        {"numbers given as strings, ids given as numbers",
         R"({"channels":[{"id":7,"colorR":"0.5","colorG":"-1.5","colorB":"x"},{"id":2.5,"abbreviation":3}]})",
         {channel("7", "", "", 0.5f, -1.5f, 0.0f), channel("2.5", "", "3")}},
        {"colours are not clamped",
         R"({"channels":[{"id":"a","colorR":2,"colorG":1e300,"colorB":-1e300}]})",
         {channel("a", "", "", 2.0f, inf, -inf)}},
        {"entries without a usable id are dropped",
         R"({"channels":[{"id":""},{"name":"no id"},{"id":null},{"id":{"k":1}},{"id":[1]},{"id":"a"}]})",
         onlyA},
        {"an empty abbreviation stays empty", R"({"channels":[{"id":"a","abbreviation":""}]})",
         onlyA},
        {"elements that are not objects are skipped",
         R"({"channels":[1,"b",null,true,[{"id":"inner"}],{"id":"a"}]})", onlyA},
        {"brackets and quotes inside strings are text",
         R"({"channels":[{"id":"a","name":")" + std::string(200, '[') + R"(\"{{{{'"}]})",
         {channel("a", std::string(200, '[') + "\"{{{{'")}},
        {"missing channels", R"({"chan":[{"id":"a"}]})", {}},
        {"channels not an array", R"({"channels":{"id":"a"}})", {}},
        {"channels a string", R"({"channels":"[{\"id\":\"a\"}]"})", {}},
        {"channels empty", R"({"channels":[]})", {}},
        {"top level is an array", R"([{"channels":[{"id":"a"}]}])", {}},
        {"empty payload", "", {}},
        {"first byte zero", std::string(1, '\0') + R"({"channels":[{"id":"a"}]})", {}},
        {"invalid JSON", R"({"channels":[{"id":"a"})", {}},
        {"not JSON at all", "channels: a", {}},
        {"a malformed byte cannot swallow the quote behind it",
         "{\"channels\":[\xC9\"{\"id\":\"a\"}]}",
         {}},
        {"64 levels deep is accepted", listWithExtra(nested(63)), onlyA},
        {"65 levels deep is refused", listWithExtra(nested(64)), {}},
        {"deep enough to overflow the stack", listWithExtra(std::string(1000000, '[')), {}},
        {"a quote read as part of a number hides no brackets",
         listWithExtra("[-\"1," + nested(100) + "]"),
         {}},
        {"single-quoted strings are strings too", listWithExtra("[',\"'," + nested(100) + "]"), {}},
        {"an escaped quote does not end the string",
         listWithExtra(R"(["\",",)" + nested(100) + "]"),
         {}},
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(FrameCodec::parseChannelList(c.payload.data(), c.payload.size()), c.expected);
    }
}

namespace
{
// Channels "c0", "c1", ... in order, each after `blanksBefore` entries with an empty id.
std::string numberedChannels(int count, int blanksBefore = 0)
{
    // count must be at least one, since pop_back removes the comma after the last entry.
    std::string json = "{\"channels\":[";
    for (int i = 0; i < count; ++i)
    {
        for (int b = 0; b < blanksBefore; ++b)
            json += "{\"id\":\"\"},";
        json += "{\"id\":\"c" + std::to_string(i) + "\"},";
    }
    json.pop_back();
    return json + "]}";
}
} // namespace

// The cap is 4096. The first 4096 usable ids are kept in host order and the rest are dropped.
// Entries with an empty id are skipped before counting, so 4100 channels with a blank before each
// still yield c0 to c4095.
TEST(ChannelList, KeepsTheHostsFirstChannelsUpToTheCap)
{
    const struct
    {
        const char* what;
        std::string payload;
    } cases[] = {
        {"one more than the cap", numberedChannels(4097)},
        {"far more than the cap", numberedChannels(40000)},
        {"entries without an id do not count toward it", numberedChannels(4100, 1)},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const auto channels = FrameCodec::parseChannelList(c.payload.data(), c.payload.size());
        ASSERT_EQ(channels.size(), 4096u);
        for (size_t i = 0; i < channels.size(); ++i)
            ASSERT_EQ(channels[i].id, "c" + std::to_string(i));
    }
    // Exactly 4096 loses nothing, so the cap includes its own count.
    const auto exactly = numberedChannels(4096);
    EXPECT_EQ(FrameCodec::parseChannelList(exactly.data(), exactly.size()).size(), 4096u);
}

// Ids count from zero, so c4095 is the last channel kept and c4096 the first one dropped.
// selectChannel before connectionOpened makes the wish go out along with Hello; outputSent then
// clears that, so only what the list triggers is compared. When the wanted id is missing from the
// trimmed list, the session requests the empty id, yet wantedChannel still reports the user's
// pick.
TEST(ChannelList, AWantedChannelBeyondTheCapIsAbsent)
{
    const auto payload = numberedChannels(5000);
    const auto list = FrameCodec::makeFrame(FrameType::ChannelList,
                                            juce::MemoryBlock(payload.data(), payload.size()));
    // The last one kept is selected; the first one beyond is asked for as no channel.
    for (const auto& [wanted, selected] :
         {std::pair<juce::String, juce::String>{"c4095", "c4095"}, {"c4096", ""}})
    {
        SCOPED_TRACE(wanted);
        ClientSession session(1);
        DiscoveredHost host;
        host.name = "Studio";
        session.connectTo(host, 0);
        session.attemptStarted(0);
        session.selectChannel(wanted);
        session.connectionOpened(0);
        session.outputSent();

        // receive returns true here: the oversized list is trimmed, not treated as an unreadable
        // stream.
        ASSERT_TRUE(session.receive(list.getData(), list.getSize(), 0));
        EXPECT_EQ(session.channels().size(), FrameCodec::maxChannels);
        EXPECT_EQ(session.wantedChannel(), wanted) << "the wish is kept";
        const auto expected = FrameCodec::makeFrame(FrameType::SelectChannel,
                                                    FrameCodec::makeSelectChannelPayload(selected));
        EXPECT_EQ(session.output(),
                  std::vector<std::uint8_t>(static_cast<const std::uint8_t*>(expected.getData()),
                                            static_cast<const std::uint8_t*>(expected.getData()) +
                                                expected.getSize()));
    }
}
