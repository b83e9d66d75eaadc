/*
 * Encodes and decodes the host link's wire format, in which each frame is a big-endian 32-bit
 * length counting the type byte and payload, then the type byte, then the payload. The senders
 * write that header in place at the end of a growing buffer and copy the payload after it.
 * extractFrame walks a receive buffer by offset so that discardConsumed can drop a whole burst of
 * frames at once. Text payloads pass through a UTF-8 check that replaces malformed runs with
 * U+FFFD before any juce::String sees them. JSON passes a nesting-depth check before
 * juce::JSON::parse, and channel lists are read from the parsed result.
 */
#include "link/FrameCodec.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

namespace tessarin::ombrant
{
namespace
{
// Appended once for each malformed run, wherever a payload or an id is repaired.
constexpr char replacementCharacter[] = "\xEF\xBF\xBD"; // U+FFFD

// Most significant byte first; the caller provides two writable bytes at p.
void writeBigEndian16(std::uint8_t* p, std::uint16_t value)
{
    p[0] = static_cast<std::uint8_t>(value >> 8);
    p[1] = static_cast<std::uint8_t>(value);
}

void writeBigEndian32(std::uint8_t* p, std::uint32_t value)
{
    p[0] = static_cast<std::uint8_t>(value >> 24);
    p[1] = static_cast<std::uint8_t>(value >> 16);
    p[2] = static_cast<std::uint8_t>(value >> 8);
    p[3] = static_cast<std::uint8_t>(value);
}

// The Audio payload: the header, big-endian, then the packet; `bytes` has room for both.
void writeAudioPayload(std::uint8_t* bytes, const FrameCodec::AudioHeader& header,
                       const void* packet, std::size_t packetSize)
{
    // Layout: sampleRate at bytes 0..3, channels at 4..5, frameSamples at 6..7 and sequence at
    // 8..11, which fills audioHeaderSize. The signed rate is converted modulo 2^32, so a negative
    // value goes out in two's complement.
    writeBigEndian32(bytes, static_cast<std::uint32_t>(header.sampleRate));
    writeBigEndian16(bytes + 4, header.channels);
    writeBigEndian16(bytes + 6, header.frameSamples);
    writeBigEndian32(bytes + 8, header.sequence);
    // An empty packet may come with a null pointer, so the copy is skipped rather than called with
    // it.
    if (packetSize > 0)
        std::memcpy(bytes + FrameCodec::audioHeaderSize, packet, packetSize);
}

std::uint32_t readBigEndian32(const std::uint8_t* p)
{
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

// The text's bytes as they are, with no terminator.
juce::MemoryBlock toBlock(const std::string& text)
{
    return {text.data(), text.size()};
}

// length is how many bytes the caller steps over; valid says whether they form one whole
// character.
struct Utf8Sequence
{
    std::size_t length;
    bool valid;
};

// The well-formed sequence at p, or else its longest malformed start, which counts as one
// replacement character (the usual maximal-subpart rule). Overlong forms, surrogates and
// values above U+10FFFF are malformed.
Utf8Sequence nextUtf8Sequence(const std::uint8_t* p, std::size_t available)
{
    const auto lead = p[0];
    if (lead < 0x80)
        return {1, true};

    // Allowed range of the first continuation byte; later ones are always 80..BF.
    std::size_t continuationBytes = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;

    // C0 and C1 could only start overlong two-byte forms, and a lone continuation byte (80..BF) or
    // F5..FF starts nothing, so each of these is a one-byte malformed run.
    if (lead >= 0xC2 && lead <= 0xDF)
        continuationBytes = 1;
    else if (lead >= 0xE0 && lead <= 0xEF)
        continuationBytes = 2;
    else if (lead >= 0xF0 && lead <= 0xF4)
        continuationBytes = 3;
    else
        return {1, false};

    // Narrowing the first continuation byte's range rejects the forbidden values without decoding
    // them: E0 80..9F would be overlong, ED A0..BF a surrogate, F0 80..8F overlong, F4 90..BF
    // beyond U+10FFFF.
    if (lead == 0xE0)
        low = 0xA0; // overlong
    else if (lead == 0xED)
        high = 0x9F; // surrogates
    else if (lead == 0xF0)
        low = 0x90; // overlong
    else if (lead == 0xF4)
        high = 0x8F; // above U+10FFFF

    // On a bad or missing byte the run is the i bytes accepted so far, and the byte at i is read
    // again as a new start. For example C3 28 gives {1,false}, one U+FFFD and then '('; F0 90 80
    // at the end of the input gives {3,false}, one U+FFFD for all three.
    for (std::size_t i = 1; i <= continuationBytes; ++i)
    {
        if (i >= available || p[i] < low || p[i] > high)
            return {i, false};
        // Only the first continuation byte has a narrowed range.
        low = 0x80;
        high = 0xBF;
    }
    return {continuationBytes + 1, true};
}

// Both pointers bound the copy, so the text need not be zero-terminated.
juce::String fromValidUtf8(const char* text, std::size_t size)
{
    // This constructor copies the bytes as they are; they were checked already.
    return juce::String(juce::CharPointer_UTF8(text), juce::CharPointer_UTF8(text + size));
}

void appendJsonEscaped(std::string& out, std::uint8_t c)
{
    switch (c)
    {
    case '"':
        out += "\\\"";
        return;
    case '\\':
        out += "\\\\";
        return;
    case '\b':
        out += "\\b";
        return;
    case '\f':
        out += "\\f";
        return;
    case '\n':
        out += "\\n";
        return;
    case '\r':
        out += "\\r";
        return;
    case '\t':
        out += "\\t";
        return;
    default:
        break;
    }

    if (c < 0x20)
    {
        constexpr char hex[] = "0123456789abcdef";
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0x0F];
    }
    else
    {
        out += static_cast<char>(c);
    }
}

// Whether juce::JSON::parse could recurse more than maxJsonDepth levels on this text.
// Brackets inside strings do not nest, so strings are skipped, following the parser's own
// reading: it opens a string (quoted with " or ') only where a key or value may start,
// i.e. after [ { , or :. Anywhere else it reads the quote as part of a malformed number
// or fails; a quote there must not hide the brackets behind it from this count.
bool nestsTooDeep(const juce::String& text)
{
    // depth counts open brackets outside strings; openQuote is the quote character of the string
    // being skipped, or 0 outside one.
    int depth = 0;
    juce::juce_wchar openQuote = 0;
    juce::juce_wchar previous = 0; // last character outside strings that is not whitespace

    for (auto p = text.getCharPointer();;)
    {
        const auto c = p.getAndAdvance();
        // The terminator ends the text without the depth ever passing the limit.
        if (c == 0)
            return false;

        if (openQuote != 0)
        {
            // An escape skips the next character, so an escaped quote does not close the string; a
            // backslash at the very end has nothing after it to skip.
            if (c == '\\')
            {
                if (p.isEmpty())
                    return false;
                ++p;
            }
            else if (c == openQuote)
            {
                openQuote = 0;
                // A closed string counts as a value, so a quote right after it is not read as the
                // start of another string.
                previous = c;
            }
            continue;
        }

        if (juce::CharacterFunctions::isWhitespace(c))
            continue;

        // For example in ["["] the quote follows [, so the inner [ is skipped as string content;
        // in 1"[ the quote follows 1, and the [ after it is still counted.
        const bool valueMayStart =
            previous == '[' || previous == '{' || previous == ',' || previous == ':';
        if ((c == '"' || c == '\'') && valueMayStart)
            openQuote = c;
        else if (c == '[' || c == '{')
        {
            // The first opening bracket that reaches depth 65 decides the answer; the rest of the
            // text is not read.
            if (++depth > FrameCodec::maxJsonDepth)
                return true;
        }
        else if ((c == ']' || c == '}') && depth > 0)
            --depth;

        previous = c;
    }
}

// Strings and numbers as the host wrote them. A container would otherwise become a text
// like "Object 0x5581c0", one of our heap addresses.
std::string textOf(const juce::var& value)
{
    if (value.isObject() || value.isMethod() || value.isBinaryData())
        return {};
    return value.toString().toStdString();
}

float colourComponent(const juce::DynamicObject& channel, const juce::Identifier& key,
                      float absentValue)
{
    // An absent key gives the caller's default instead of whatever a void var converts to.
    if (!channel.hasProperty(key))
        return absentValue;

    // Converting a double beyond float's range is undefined; give the IEEE result instead.
    const auto value = static_cast<double>(channel.getProperty(key));
    constexpr auto largest = static_cast<double>(std::numeric_limits<float>::max());
    // Example: 1e39 is above float's largest value, about 3.4e38, so it becomes +infinity.
    if (value > largest)
        return std::numeric_limits<float>::infinity();
    if (value < -largest)
        return -std::numeric_limits<float>::infinity();
    return static_cast<float>(value);
}
} // namespace

void FrameCodec::appendFrame(juce::MemoryBlock& out, FrameType type, const void* payload,
                             std::size_t payloadSize)
{
    // The frame is built after whatever out already holds, so several frames can be queued in one
    // buffer. A 10-byte payload gives a length field of 11 and a 15-byte frame.
    const auto start = out.getSize();
    out.setSize(start + frameHeaderSize + payloadSize);

    auto* frame = static_cast<std::uint8_t*>(out.getData()) + start;
    writeBigEndian32(frame, static_cast<std::uint32_t>(payloadSize + 1));
    frame[4] = static_cast<std::uint8_t>(type);
    if (payloadSize > 0)
        std::memcpy(frame + frameHeaderSize, payload, payloadSize);
}

// Same layout as the MemoryBlock overload above.
void FrameCodec::appendFrame(std::vector<std::uint8_t>& out, FrameType type, const void* payload,
                             std::size_t payloadSize)
{
    const auto start = out.size();
    out.resize(start + frameHeaderSize + payloadSize);
    auto* frame = out.data() + start;
    writeBigEndian32(frame, static_cast<std::uint32_t>(payloadSize + 1));
    frame[4] = static_cast<std::uint8_t>(type);
    if (payloadSize > 0)
        std::memcpy(frame + frameHeaderSize, payload, payloadSize);
}

void FrameCodec::appendAudioFrame(std::vector<std::uint8_t>& out, const AudioHeader& header,
                                  const void* packet, std::size_t packetSize)
{
    // One resize covers the frame header, the audio header and the packet; the length field counts
    // the 12-byte audio header, the packet and the type byte, so a 100-byte packet gives 113.
    const auto start = out.size();
    out.resize(start + frameHeaderSize + audioHeaderSize + packetSize);
    auto* frame = out.data() + start;
    writeBigEndian32(frame, static_cast<std::uint32_t>(audioHeaderSize + packetSize + 1));
    frame[4] = static_cast<std::uint8_t>(FrameType::Audio);
    writeAudioPayload(frame + frameHeaderSize, header, packet, packetSize);
}

juce::MemoryBlock FrameCodec::makeFrame(FrameType type, const juce::MemoryBlock& payload)
{
    juce::MemoryBlock frame;
    appendFrame(frame, type, payload.getData(), payload.getSize());
    return frame;
}

juce::MemoryBlock FrameCodec::makeHelloPayload()
{
    // Only protocolVersion varies; the rest of the object is fixed text.
    return toBlock("{\"protocolVersion\":" + std::to_string(protocolVersion) +
                   ",\"clientName\":\"Tessarin Ombrant\",\"role\":\"vst3\"}");
}

juce::MemoryBlock FrameCodec::makeSelectChannelPayload(const juce::String& channelId)
{
    // JSON null instead of an empty string, so no channel is asked for.
    if (channelId.isEmpty())
        return toBlock("{\"channelId\":null}");

    // size counts UTF-8 bytes, which is what nextUtf8Sequence steps through.
    const auto* id = reinterpret_cast<const std::uint8_t*>(channelId.toRawUTF8());
    const auto size = channelId.getNumBytesAsUTF8();

    std::string json = "{\"channelId\":\"";
    // The 2 covers the closing quote and brace; escapes and replacements can still grow the string
    // beyond this.
    json.reserve(json.size() + size + 2);

    // Well-formed multi-byte characters are copied as they are; a malformed byte run (a
    // String can hold one) becomes U+FFFD so the request stays valid JSON.
    for (std::size_t i = 0; i < size;)
    {
        // Only single bytes can need JSON escaping, so well-formed multi-byte characters are
        // copied raw, as JSON allows.
        const auto sequence = nextUtf8Sequence(id + i, size - i);
        if (!sequence.valid)
            json += replacementCharacter;
        else if (sequence.length == 1)
            appendJsonEscaped(json, id[i]);
        else
            json.append(reinterpret_cast<const char*>(id + i), sequence.length);
        i += sequence.length;
    }

    json += "\"}";
    return toBlock(json);
}

juce::MemoryBlock FrameCodec::makeAudioPayload(const AudioHeader& header, const void* packet,
                                               std::size_t packetSize)
{
    juce::MemoryBlock payload(audioHeaderSize + packetSize);
    writeAudioPayload(static_cast<std::uint8_t*>(payload.getData()), header, packet, packetSize);
    return payload;
}

FrameCodec::ExtractResult FrameCodec::extractFrame(const void* data, std::size_t size,
                                                   std::size_t& readOffset, ReceivedFrame& frame)
{
    // The first test keeps size - readOffset from wrapping when readOffset is at or past the end.
    if (readOffset >= size || size - readOffset < frameHeaderSize)
        return ExtractResult::NeedMoreBytes;

    const auto* start = static_cast<const std::uint8_t*>(data) + readOffset;
    const auto length = readBigEndian32(start);
    // length counts the type byte, so 0 cannot be a frame, and a length above maxFrameLength
    // (0x800000 bytes) is refused before the caller waits to buffer it.
    if (length == 0 || length > maxFrameLength)
        return ExtractResult::ProtocolError;

    // The length field takes 4 bytes and length covers the type byte plus the payload. Example:
    // the 7 bytes 00 00 00 03 t a b give length 3, which equals 7 - 4, so this is a frame with a
    // 2-byte payload and readOffset moves by 7.
    if (size - readOffset - 4 < length)
        return ExtractResult::NeedMoreBytes;

    // The raw byte is stored unchecked, so the caller must handle values outside FrameType.
    frame.type = static_cast<FrameType>(start[4]);
    frame.payload = start + frameHeaderSize;
    frame.payloadSize = length - 1;
    readOffset += 4 + std::size_t{length};
    return ExtractResult::Frame;
}

void FrameCodec::discardConsumed(juce::MemoryBlock& buffer, std::size_t readOffset)
{
    // min keeps an offset past the end from removing more than the buffer holds.
    buffer.removeSection(0, std::min(readOffset, buffer.getSize()));
}

juce::String FrameCodec::decodeText(const void* payload, std::size_t size)
{
    // A null payload gives an empty string whatever size says.
    if (payload == nullptr)
        return {};

    const auto* bytes = static_cast<const std::uint8_t*>(payload);
    // The text is cut at the first zero byte, so nothing after a zero is read.
    size = static_cast<std::size_t>(std::find(bytes, bytes + size, 0) - bytes);

    // In the usual all-valid case one pass finds the whole text valid and it is copied once, with
    // no repaired copy built.
    std::size_t validPrefix = 0;
    while (validPrefix < size)
    {
        const auto sequence = nextUtf8Sequence(bytes + validPrefix, size - validPrefix);
        if (!sequence.valid)
            break;
        validPrefix += sequence.length;
    }

    const auto* text = reinterpret_cast<const char*>(bytes);
    if (validPrefix == size)
        return fromValidUtf8(text, size);

    // Malformed input must not reach juce::String: its decoder can step over a quote or
    // past the terminating zero when the bytes are not well-formed.
    std::string repaired(text, validPrefix);
    // Each malformed run of 1 to 3 bytes becomes 3 bytes, so the text can grow; 16 is only a
    // starting margin.
    repaired.reserve(size + 16);
    // Resumes at the first malformed run, copying well-formed sequences and replacing each
    // malformed run with one U+FFFD, so the repaired text is well-formed.
    for (auto i = validPrefix; i < size;)
    {
        const auto sequence = nextUtf8Sequence(bytes + i, size - i);
        if (sequence.valid)
            repaired.append(text + i, sequence.length);
        else
            repaired += replacementCharacter;
        i += sequence.length;
    }
    return fromValidUtf8(repaired.data(), repaired.size());
}

juce::var FrameCodec::parseJson(const void* payload, std::size_t size)
{
    const auto text = decodeText(payload, size);
    juce::var result;
    // The depth check runs first, so juce::JSON::parse never sees text nested past maxJsonDepth;
    // either failure gives a void var.
    if (nestsTooDeep(text) || juce::JSON::parse(text, result).failed())
        return {};
    return result;
}

std::vector<ChannelInfo> FrameCodec::parseChannelList(const void* payload, std::size_t size)
{
    std::vector<ChannelInfo> channels;

    const auto root = parseJson(payload, size);
    // Null for anything but an object, including the void of a failed parse.
    const auto* rootObject = root.getDynamicObject();
    if (rootObject == nullptr)
        return channels;

    const auto* entries = rootObject->getProperty("channels").getArray();
    if (entries == nullptr)
        return channels;

    const juce::Identifier idKey("id"), nameKey("name"), abbreviationKey("abbreviation"),
        colorRKey("colorR"), colorGKey("colorG"), colorBKey("colorB");
    // A default ChannelInfo supplies any colour component the host leaves out.
    const ChannelInfo defaults;

    for (const auto& entry : *entries)
    {
        const auto* object = entry.getDynamicObject();
        if (object == nullptr)
            continue;

        ChannelInfo channel;
        channel.id = textOf(object->getProperty(idKey));
        // An entry without a usable id, including one whose id is an object or an array, is
        // skipped and does not count toward maxChannels.
        if (channel.id.empty())
            continue;

        channel.name = textOf(object->getProperty(nameKey));
        const auto& abbreviation = object->getProperty(abbreviationKey);
        // An absent abbreviation leaves ChannelInfo's default in place.
        if (!abbreviation.isVoid() && !abbreviation.isUndefined())
            channel.abbreviation = textOf(abbreviation);

        channel.colorR = colourComponent(*object, colorRKey, defaults.colorR);
        channel.colorG = colourComponent(*object, colorGKey, defaults.colorG);
        channel.colorB = colourComponent(*object, colorBKey, defaults.colorB);
        channels.push_back(std::move(channel));
        // Checked after each push, so the list stops at exactly maxChannels entries and later
        // entries are not read.
        if (channels.size() == maxChannels)
            break;
    }
    return channels;
}

bool FrameCodec::isJsonObject(const void* payload, std::size_t size)
{
    // A parse failure, or a root that is not an object such as an array, gives false.
    return parseJson(payload, size).getDynamicObject() != nullptr;
}

} // namespace tessarin::ombrant
