// Arbitrary bytes as the host's side of the link: cut into frames by the worker's loop,
// arriving in reads of varying size, with every payload put through each handler.
#include "link/FrameCodec.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

using tessarin::ombrant::FrameCodec;
using tessarin::ombrant::FrameType;

namespace
{
void require(bool condition)
{
    if (!condition)
        std::abort();
}

// Written apart from the codec's validator so the two can disagree: decode each sequence
// to its value, then reject overlong forms, surrogates and values beyond U+10FFFF.
bool isStrictUtf8(const std::string& text)
{
    for (size_t i = 0; i < text.size();)
    {
        const auto lead = static_cast<unsigned char>(text[i]);
        size_t length = lead < 0x80         ? 1
                        : lead >> 5 == 0x6  ? 2
                        : lead >> 4 == 0xE  ? 3
                        : lead >> 3 == 0x1E ? 4
                                            : 0;
        if (length == 0 || i + length > text.size())
            return false;

        std::uint32_t value = length == 1 ? lead : lead & (0xFFu >> (length + 1));
        for (size_t k = 1; k < length; ++k)
        {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80)
                return false;
            value = (value << 6) | (next & 0x3Fu);
        }

        static const std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (value < smallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
            return false;
        if (value == 0)
            return false; // the text ends at a zero byte
        i += length;
    }
    return true;
}

int depthOf(const juce::var& value)
{
    int deepest = 0;
    if (const auto* array = value.getArray())
    {
        for (const auto& element : *array)
            deepest = std::max(deepest, depthOf(element));
        return deepest + 1;
    }
    if (auto* object = value.getDynamicObject())
    {
        for (const auto& property : object->getProperties())
            deepest = std::max(deepest, depthOf(property.value));
        return deepest + 1;
    }
    return 0;
}

void handlePayload(const std::uint8_t* payload, size_t size)
{
    const auto text = FrameCodec::decodeText(payload, size);
    const auto utf8 = text.toStdString();
    require(isStrictUtf8(utf8));

    const auto untilZero = static_cast<size_t>(std::find(payload, payload + size, 0) - payload);
    if (isStrictUtf8(std::string(reinterpret_cast<const char*>(payload), untilZero)))
        require(utf8 == std::string(reinterpret_cast<const char*>(payload), untilZero));

    const auto json = FrameCodec::parseJson(payload, size);
    require(depthOf(json) <= FrameCodec::maxJsonDepth);
    require(FrameCodec::isJsonObject(payload, size) == (json.getDynamicObject() != nullptr));

    for (const auto& channel : FrameCodec::parseChannelList(payload, size))
    {
        require(!channel.id.empty());
        require(isStrictUtf8(channel.id) && isStrictUtf8(channel.name) &&
                isStrictUtf8(channel.abbreviation));
    }

    // Whatever text a host hands us as an id must go back out as JSON naming that id.
    if (text.isNotEmpty())
    {
        const auto select = FrameCodec::makeSelectChannelPayload(text);
        juce::var parsed;
        require(juce::JSON::parse(select.toString(), parsed).wasOk());
        require(parsed.getDynamicObject() != nullptr);
        require(parsed["channelId"].toString() == text);
    }
}

struct Received
{
    std::vector<std::pair<FrameType, std::string>> frames;
    bool protocolError = false;
};

// The worker's receive step: append a read, take every complete frame, compact once.
Received receive(const std::uint8_t* data, size_t size, size_t readSize)
{
    Received received;
    juce::MemoryBlock buffer;
    for (size_t start = 0; start < size && !received.protocolError; start += readSize)
    {
        buffer.append(data + start, std::min(readSize, size - start));

        size_t offset = 0;
        FrameCodec::ReceivedFrame frame;
        for (;;)
        {
            const auto before = offset;
            const auto result = FrameCodec::extractFrame(buffer, offset, frame);
            if (result == FrameCodec::ExtractResult::NeedMoreBytes)
            {
                require(offset == before);
                break;
            }
            if (result == FrameCodec::ExtractResult::ProtocolError)
            {
                received.protocolError = true;
                break;
            }

            // The frame is exactly the bytes it was cut from, as the sender would build them.
            juce::MemoryBlock rebuilt;
            FrameCodec::appendFrame(rebuilt, frame.type, frame.payload, frame.payloadSize);
            require(offset - before == rebuilt.getSize());
            require(
                std::equal(static_cast<const std::uint8_t*>(rebuilt.getData()),
                           static_cast<const std::uint8_t*>(rebuilt.getData()) + rebuilt.getSize(),
                           static_cast<const std::uint8_t*>(buffer.getData()) + before));

            received.frames.emplace_back(
                frame.type,
                std::string(reinterpret_cast<const char*>(frame.payload), frame.payloadSize));
        }
        FrameCodec::discardConsumed(buffer, offset);
    }
    return received;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
    const auto whole = receive(data, size, std::max<size_t>(size, 1));
    for (const auto& frame : whole.frames)
        handlePayload(reinterpret_cast<const std::uint8_t*>(frame.second.data()),
                      frame.second.size());

    // The same stream in small reads gives the same frames: splits never matter.
    const auto readSize = size > 0 ? static_cast<size_t>(data[0] % 7) + 1 : 1;
    const auto chunked = receive(data, size, readSize);
    require(chunked.frames == whole.frames && chunked.protocolError == whole.protocolError);

    // The whole input as one payload too, so the handlers see bytes that no frame header
    // has constrained.
    handlePayload(data, size);
    return 0;
}
