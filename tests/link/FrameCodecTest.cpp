/*
 * Pins FrameCodec's wire format byte for byte: a four-byte big-endian length that counts the type
 * byte plus the payload, then the type byte, then the payload. The outgoing tests build frames
 * with makeFrame, appendFrame and the payload makers. The receiving tests feed buffers to
 * extractFrame through extractAll, which extracts complete frames by advancing an offset and then
 * compacts once with discardConsumed. The last group checks that decodeText turns malformed input
 * into valid UTF-8, and which payloads isJsonObject accepts.
 */
#include "link/FrameCodec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace tessarin::ombrant;

using tessarin::ombrant::FrameCodec;
using tessarin::ombrant::FrameType;

namespace
{
using Bytes = std::vector<std::uint8_t>;

// Copies the block's bytes into a vector so that results compare with ==.
Bytes bytesOf(const juce::MemoryBlock& block)
{
    const auto* data = static_cast<const std::uint8_t*>(block.getData());
    return Bytes(data, data + block.getSize());
}

Bytes bytesOf(const std::string& text)
{
    return Bytes(text.begin(), text.end());
}

std::string textOf(const juce::MemoryBlock& block)
{
    return block.toString().toStdString();
}

Bytes concat(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Encodes a whole frame around a text payload; this is used to build the incoming streams.
Bytes frameBytes(FrameType type, const std::string& payload)
{
    return bytesOf(FrameCodec::makeFrame(type, juce::MemoryBlock(payload.data(), payload.size())));
}

struct Extracted
{
    FrameType type;
    std::string payload;
};

// Runs the worker's loop once over what is buffered: every complete frame, then one
// compaction.
std::vector<Extracted> extractAll(juce::MemoryBlock& buffer,
                                  FrameCodec::ExtractResult* last = nullptr)
{
    std::vector<Extracted> frames;
    size_t offset = 0;
    FrameCodec::ReceivedFrame frame;
    auto result = FrameCodec::ExtractResult::Frame;
    // The loop ends at the first result other than Frame, and last reports which result that was.
    while ((result = FrameCodec::extractFrame(buffer, offset, frame)) ==
           FrameCodec::ExtractResult::Frame)
    {
        // frame.payload points into buffer, so it is copied into a string before discardConsumed
        // can move those bytes.
        frames.push_back({frame.type, std::string(reinterpret_cast<const char*>(frame.payload),
                                                  frame.payloadSize)});
    }
    if (last != nullptr)
        *last = result;
    // Drops the offset consumed bytes from the front in one step, leaving only an incomplete tail.
    FrameCodec::discardConsumed(buffer, offset);
    return frames;
}

void append(juce::MemoryBlock& buffer, const Bytes& bytes)
{
    buffer.append(bytes.data(), bytes.size());
}
} // namespace

//======================================================================================
// Outgoing frames

TEST(FrameCodec, HelloIsTheFixedTextInA72ByteFrame)
{
    const std::string expected =
        R"({"protocolVersion":1,"clientName":"Tessarin Ombrant","role":"vst3"})";
    // 67 bytes of JSON plus the type byte give the length 0x44 = 68, and the four length bytes
    // make the frame 72 bytes long.
    ASSERT_EQ(expected.size(), 67u);

    const auto payload = FrameCodec::makeHelloPayload();
    EXPECT_EQ(bytesOf(payload), bytesOf(expected));
    EXPECT_EQ(bytesOf(FrameCodec::makeFrame(FrameType::Hello, payload)),
              concat({0x00, 0x00, 0x00, 0x44, 0x01}, bytesOf(expected)));
}

TEST(FrameCodec, PongAndTheNullSelectAreByteExact)
{
    // An empty payload still has length 1, for the type byte alone.
    EXPECT_EQ(bytesOf(FrameCodec::makeFrame(FrameType::Pong, {})),
              (Bytes{0x00, 0x00, 0x00, 0x01, 0x21}));

    // An empty channel id is written as JSON null: 18 bytes of text plus the type byte give 0x13 =
    // 19, and 23 bytes with the length field.
    const auto nullSelect =
        FrameCodec::makeFrame(FrameType::SelectChannel, FrameCodec::makeSelectChannelPayload({}));
    EXPECT_EQ(bytesOf(nullSelect), concat({0x00, 0x00, 0x00, 0x13, 0x04},
                                          bytesOf(std::string(R"({"channelId":null})"))));
    EXPECT_EQ(nullSelect.getSize(), 23u);
}

TEST(FrameCodec, SelectCopiesPlainIdsByteForByte)
{
    // Non-ASCII text, the apostrophe, slash, angle brackets, ampersand and DEL all pass through
    // unescaped.
    for (const auto* id : {"abc", "Bühne 2 · 舞台 🎤", "a'b/c<>&\x7f"})
    {
        SCOPED_TRACE(id);
        EXPECT_EQ(textOf(FrameCodec::makeSelectChannelPayload(juce::String::fromUTF8(id))),
                  std::string(R"({"channelId":")") + id + R"("})");
    }
}

TEST(FrameCodec, SelectEscapesIdsSoTheyParseBackUnchanged)
{
    std::string everyControl;
    // Covers every control character from 0x01 to 0x1F.
    for (char c = 1; c < 0x20; ++c)
        everyControl += c;

    const std::vector<std::string> ids = {
        "say \"hi\"", R"(C:\talk\)",        "\\\"", "line\nbreak\ttab\r\b\f",
        everyControl, "\"Bühne\"\n舞台\\🎤",
    };
    for (const auto& id : ids)
    {
        SCOPED_TRACE(id);
        const auto payload =
            FrameCodec::makeSelectChannelPayload(juce::String::fromUTF8(id.c_str()));
        const auto text = textOf(payload);

        // UTF-8 lead and continuation bytes are all 0x80 or above, so only an unescaped control
        // character can fail this check.
        for (const auto c : text)
            EXPECT_GE(static_cast<unsigned char>(c), 0x20) << "raw control byte in JSON";

        juce::var parsed;
        ASSERT_TRUE(juce::JSON::parse(juce::String::fromUTF8(text.c_str()), parsed).wasOk())
            << text;
        ASSERT_NE(parsed.getDynamicObject(), nullptr);
        // Exactly one property, so escaping cannot have split the value into extra keys.
        EXPECT_EQ(parsed.getDynamicObject()->getProperties().size(), 1);
        EXPECT_EQ(parsed["channelId"].toString().toStdString(), id);
    }
}

TEST(FrameCodec, SelectForAMalformedStringStaysValidUtf8)
{
    // 0xC3 followed by '(' is not a valid pair, and 0xFF can never start a sequence. Each becomes
    // one U+FFFD, encoded EF BF BD, while the valid bytes stay as they are.
    const char raw[] = {'a', '\xC3', '(', '\xFF'};
    const juce::String id(juce::CharPointer_UTF8(raw), juce::CharPointer_UTF8(raw + sizeof(raw)));

    EXPECT_EQ(textOf(FrameCodec::makeSelectChannelPayload(id)),
              "{\"channelId\":\"a\xEF\xBF\xBD(\xEF\xBF\xBD\"}");
}

TEST(FrameCodec, AudioFrameIsBigEndianHeaderThenPacket)
{
    // A fixed seed of 3 makes the random packets repeatable.
    juce::Random random(3);
    for (const size_t n : {size_t{1}, size_t{3}, size_t{4000}})
    {
        SCOPED_TRACE(n);
        juce::MemoryBlock packet(n);
        random.fillBitsRandomly(packet.getData(), n);

        const auto payload = FrameCodec::makeAudioPayload({48000, 0x0102, 0x03C0, 0xA1B2C3D4u},
                                                          packet.getData(), packet.getSize());
        const auto frame = bytesOf(FrameCodec::makeFrame(FrameType::Audio, payload));

        // 13 is the type byte plus header fields of 4, 2, 2 and 4 bytes.
        const auto length = 13 + n;
        // Each field is big-endian at its own width: 48000 as 00 00 BB 80, 0x0102 and 0x03C0 as
        // two bytes each, and 0xA1B2C3D4 as four. For n = 4000 the length is 4013, written 00 00
        // 0F AD.
        const Bytes header = {static_cast<std::uint8_t>(length >> 24),
                              static_cast<std::uint8_t>(length >> 16),
                              static_cast<std::uint8_t>(length >> 8),
                              static_cast<std::uint8_t>(length),
                              0x10,
                              0x00,
                              0x00,
                              0xBB,
                              0x80, // 48000
                              0x01,
                              0x02,
                              0x03,
                              0xC0,
                              0xA1,
                              0xB2,
                              0xC3,
                              0xD4};
        EXPECT_EQ(frame, concat(header, bytesOf(packet)));
    }
}

TEST(FrameCodec, AppendFrameAddsBehindWhatIsThere)
{
    juce::MemoryBlock out;
    // Null data with zero size gives a type-only frame of length 1. The error frame that follows
    // has length 5, for its type byte plus four bytes.
    FrameCodec::appendFrame(out, FrameType::Ping, nullptr, 0);
    FrameCodec::appendFrame(out, FrameType::Error, "oops", 4);
    EXPECT_EQ(bytesOf(out), concat({0, 0, 0, 1, 0x20}, {0, 0, 0, 5, 0x1F, 'o', 'o', 'p', 's'}));
}

//======================================================================================
// Receiving

TEST(FrameCodec, ExtractsEveryBufferedFrameInOrderAndKeepsTheRest)
{
    const auto list = std::string(R"({"channels":[]})");
    const auto incompleteTail = frameBytes(FrameType::Error, "later");

    juce::MemoryBlock buffer;
    append(buffer, frameBytes(FrameType::Ready, ""));
    append(buffer, frameBytes(FrameType::ChannelList, list));
    append(buffer, frameBytes(FrameType::Ping, ""));
    // Extraction still returns a frame whose type 0x7E has no name in FrameType.
    append(buffer, frameBytes(static_cast<FrameType>(0x7E), "??"));
    // The last frame lacks its final byte, so extraction stops there with NeedMoreBytes and keeps
    // exactly those bytes.
    append(buffer, Bytes(incompleteTail.begin(), incompleteTail.end() - 1));

    FrameCodec::ExtractResult last;
    const auto frames = extractAll(buffer, &last);

    ASSERT_EQ(frames.size(), 4u);
    EXPECT_EQ(frames[0].type, FrameType::Ready);
    EXPECT_EQ(frames[0].payload, "");
    EXPECT_EQ(frames[1].type, FrameType::ChannelList);
    EXPECT_EQ(frames[1].payload, list);
    EXPECT_EQ(frames[2].type, FrameType::Ping);
    EXPECT_EQ(static_cast<int>(frames[3].type), 0x7E);
    EXPECT_EQ(frames[3].payload, "??");

    EXPECT_EQ(last, FrameCodec::ExtractResult::NeedMoreBytes);
    EXPECT_EQ(bytesOf(buffer), Bytes(incompleteTail.begin(), incompleteTail.end() - 1));

    // Supplying the missing byte completes the frame and empties the buffer.
    append(buffer, {incompleteTail.back()});
    const auto rest = extractAll(buffer);
    ASSERT_EQ(rest.size(), 1u);
    EXPECT_EQ(rest[0].payload, "later");
    EXPECT_EQ(buffer.getSize(), 0u);
}

TEST(FrameCodec, AFrameSplitAnywhereComesOutOnceWithItsLastByte)
{
    const auto first = frameBytes(FrameType::ChannelList, R"({"channels":[{"id":"a"}]})");
    const auto second = frameBytes(FrameType::Ping, "");
    const auto stream = concat(first, second);

    // Byte by byte: every possible boundary of both frames.
    juce::MemoryBlock buffer;
    std::vector<size_t> completedAt;
    // Each frame must come out exactly when its last byte is appended, after first.size() bytes
    // and after the whole stream, and never earlier or twice.
    for (size_t i = 0; i < stream.size(); ++i)
    {
        append(buffer, {stream[i]});
        for (const auto& frame : extractAll(buffer))
        {
            completedAt.push_back(i + 1);
            EXPECT_EQ(frame.type,
                      completedAt.size() == 1 ? FrameType::ChannelList : FrameType::Ping);
        }
    }
    EXPECT_EQ(completedAt, (std::vector<size_t>{first.size(), stream.size()}));
    EXPECT_EQ(buffer.getSize(), 0u);

    // Two reads, split at each position.
    for (size_t split = 1; split < first.size(); ++split)
    {
        SCOPED_TRACE(split);
        juce::MemoryBlock chunked;
        append(chunked, Bytes(first.begin(), first.begin() + static_cast<long>(split)));
        EXPECT_TRUE(extractAll(chunked).empty());
        append(chunked, Bytes(first.begin() + static_cast<long>(split), first.end()));
        const auto frames = extractAll(chunked);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].payload, R"({"channels":[{"id":"a"}]})");
    }
}

// Four bytes alone give no verdict and leave offset at 0. With a fifth byte, a zero length (no
// room for the type byte) and lengths above 0x00800000 fail. A length of 2 waits for one payload
// byte, and a length of 1 completes a type-only frame.
TEST(FrameCodec, LengthIsJudgedOnlyOnceFiveBytesAreIn)
{
    struct Case
    {
        Bytes lengthField;
        FrameCodec::ExtractResult withFiveBytes;
    };
    const Case cases[] = {
        {{0x00, 0x00, 0x00, 0x00}, FrameCodec::ExtractResult::ProtocolError},
        {{0x00, 0x80, 0x00, 0x01}, FrameCodec::ExtractResult::ProtocolError},
        {{0xFF, 0xFF, 0xFF, 0xFF}, FrameCodec::ExtractResult::ProtocolError},
        {{0x00, 0x80, 0x00, 0x00}, FrameCodec::ExtractResult::NeedMoreBytes}, // largest allowed
        {{0x00, 0x00, 0x00, 0x02}, FrameCodec::ExtractResult::NeedMoreBytes},
        {{0x00, 0x00, 0x00, 0x01}, FrameCodec::ExtractResult::Frame},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::PrintToString(c.lengthField));
        juce::MemoryBlock buffer;
        append(buffer, c.lengthField);

        size_t offset = 0;
        FrameCodec::ReceivedFrame frame;
        EXPECT_EQ(FrameCodec::extractFrame(buffer, offset, frame),
                  FrameCodec::ExtractResult::NeedMoreBytes);
        EXPECT_EQ(offset, 0u);

        // The fifth byte is the type byte.
        append(buffer, {0x02});
        EXPECT_EQ(FrameCodec::extractFrame(buffer, offset, frame), c.withFiveBytes);
    }
}

// Frames before a bad length are still returned, and the error shows only as the final result.
TEST(FrameCodec, ABadLengthAfterGoodFramesIsReportedAfterThem)
{
    juce::MemoryBlock buffer;
    append(buffer, frameBytes(FrameType::Ready, ""));
    append(buffer, {0x00, 0x00, 0x00, 0x00, 0x02});

    FrameCodec::ExtractResult last;
    const auto frames = extractAll(buffer, &last);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].type, FrameType::Ready);
    EXPECT_EQ(last, FrameCodec::ExtractResult::ProtocolError);
}

TEST(FrameCodec, ExtractsAFrameOfTheLargestAllowedLength)
{
    // A payload of maxFrameLength - 1 bytes makes the length field exactly maxFrameLength once the
    // type byte is counted. The trailing 'z' shows that the last payload byte is reached.
    juce::MemoryBlock payload(FrameCodec::maxFrameLength - 1, true);
    static_cast<char*>(payload.getData())[payload.getSize() - 1] = 'z';
    auto buffer = FrameCodec::makeFrame(FrameType::Error, payload);

    size_t offset = 0;
    FrameCodec::ReceivedFrame frame;
    ASSERT_EQ(FrameCodec::extractFrame(buffer, offset, frame), FrameCodec::ExtractResult::Frame);
    EXPECT_EQ(frame.payloadSize, payload.getSize());
    EXPECT_EQ(frame.payload[frame.payloadSize - 1], 'z');
    // offset lands on the buffer's end, so the whole frame was consumed.
    EXPECT_EQ(offset, buffer.getSize());
}

TEST(FrameCodec, AnOffsetBeyondABufferThatWasFreedIsHarmless)
{
    // Handling a frame may drop the connection, which frees the buffer under the loop.
    juce::MemoryBlock buffer;
    // An offset past the end of an empty buffer must read as NeedMoreBytes, and discardConsumed
    // must leave the buffer empty.
    size_t offset = 12;
    FrameCodec::ReceivedFrame frame;
    EXPECT_EQ(FrameCodec::extractFrame(buffer, offset, frame),
              FrameCodec::ExtractResult::NeedMoreBytes);
    FrameCodec::discardConsumed(buffer, offset);
    EXPECT_EQ(buffer.getSize(), 0u);
}

//======================================================================================
// Text payloads

TEST(FrameCodec, DecodesTextAsWellFormedUtf8)
{
    struct Case
    {
        std::string payload;
        std::string expected;
    };
    // These are the UTF-8 bytes of U+FFFD, the replacement character.
    const std::string fffd = "\xEF\xBF\xBD";
    // Text stops at the first NUL byte. An overlong form, a surrogate or a value above U+10FFFF
    // gives one U+FFFD per byte, while a valid start that is cut short, by the end or by a byte
    // that cannot continue it, gives just one.
    const Case cases[] = {
        {"", ""},
        {std::string("\0abc", 4), ""},
        {std::string("abc\0def", 7), "abc"},
        {"Bühne 舞台 🎤", "Bühne 舞台 🎤"},
        {"a\xC3(", "a" + fffd + "("},
        {"\xC0\xA2", fffd + fffd},                       // overlong quote stays no quote
        {"\xED\xA0\x80", fffd + fffd + fffd},            // surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd}, // above U+10FFFF
        {"x\xE2\x82", "x" + fffd},                       // cut short
        {"[\xC9", "[" + fffd},
        {"\xFF\xFE", fffd + fffd},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::PrintToString(c.payload));
        const auto text = FrameCodec::decodeText(c.payload.data(), c.payload.size());
        EXPECT_EQ(text.toStdString(), c.expected);
        // Whatever the input, the result must itself be valid UTF-8.
        EXPECT_TRUE(
            juce::CharPointer_UTF8::isValidString(text.toRawUTF8(), (int)text.getNumBytesAsUTF8()));
    }
}

TEST(FrameCodec, SelectResultCountsOnlyWhenItIsAJsonObject)
{
    // nested(n) puts n - 1 arrays around an empty object, n levels deep. Inside the outer object
    // that makes n + 1 levels, so 64 levels pass and 65 do not.
    const auto nested = [](int levels)
    {
        return std::string(static_cast<size_t>(levels - 1), '[') + "{}" +
               std::string(static_cast<size_t>(levels - 1), ']');
    };
    struct Case
    {
        std::string payload;
        bool isObject;
    };
    // A million unclosed brackets must also come back false.
    const Case cases[] = {
        {R"({"ok":true,"channelId":"a"})", true},
        {R"({"ok":false,"channelId":null})", true},
        {"{}", true},
        {"", false},
        {"[]", false},
        {"\"text\"", false},
        {"not json", false},
        {R"({"ok":)", false},
        {"{\"a\":" + nested(63) + "}", true},
        {"{\"a\":" + nested(64) + "}", false},
        {"{\"a\":" + std::string(1000000, '[') + "}", false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.payload.substr(0, 80));
        EXPECT_EQ(FrameCodec::isJsonObject(c.payload.data(), c.payload.size()), c.isObject);
    }
}
