#pragma once

#include "link/OmbrantProtocol.h"

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessarin::ombrant
{

// The bytes of the host link: building outgoing frames and payloads, cutting received
// frames out of the byte stream and reading their payloads. Pure functions over bytes,
// so the worker alone owns the socket and the buffers.
class FrameCodec
{
public:
    static constexpr int protocolVersion = 1;
    static constexpr std::size_t frameHeaderSize = 5; // length field + type byte
    static constexpr std::uint32_t maxFrameLength = 0x800000;
    static constexpr std::size_t audioHeaderSize = 12;

    // juce::JSON::parse recurses once per level without a limit; deeper text is treated
    // as malformed so that a host cannot overflow the worker's stack.
    static constexpr int maxJsonDepth = 64;

    // A ChannelList keeps at most this many entries, so that a host cannot make the window
    // build a menu item for each of a hundred thousand.
    static constexpr std::size_t maxChannels = 4096;

    //==================================================================================
    // Sending

    // Appends one whole frame: big-endian length (payload + 1), type byte, payload.
    static void appendFrame(juce::MemoryBlock& out, FrameType type, const void* payload,
                            std::size_t payloadSize);
    static juce::MemoryBlock makeFrame(FrameType type, const juce::MemoryBlock& payload);
    // The same into a reusable buffer, whose capacity is kept from one frame to the next.
    static void appendFrame(std::vector<std::uint8_t>& out, FrameType type, const void* payload,
                            std::size_t payloadSize);

    static juce::MemoryBlock makeHelloPayload();

    // An empty id gives the request for no channel, {"channelId":null}.
    static juce::MemoryBlock makeSelectChannelPayload(const juce::String& channelId);

    struct AudioHeader
    {
        std::int32_t sampleRate = 0;
        std::uint16_t channels = 0;
        std::uint16_t frameSamples = 0;
        std::uint32_t sequence = 0;
    };

    // The header, big-endian, followed by the packet.
    static juce::MemoryBlock makeAudioPayload(const AudioHeader& header, const void* packet,
                                              std::size_t packetSize);
    // One whole Audio frame (frame header, audio header, packet) appended to a reusable buffer.
    static void appendAudioFrame(std::vector<std::uint8_t>& out, const AudioHeader& header,
                                 const void* packet, std::size_t packetSize);

    //==================================================================================
    // Receiving

    enum class ExtractResult
    {
        Frame,
        NeedMoreBytes,
        ProtocolError,
    };

    // One frame cut out of a receive buffer. The payload points into that buffer and is
    // valid until the buffer changes. The type is the raw byte, so it may be none of the
    // known enumerators.
    struct ReceivedFrame
    {
        FrameType type = FrameType::Ready;
        const std::uint8_t* payload = nullptr;
        std::size_t payloadSize = 0;
    };

    // Looks at the frame starting at readOffset. On Frame, fills `frame` and moves
    // readOffset past it. Call it until it stops returning Frame, then discardConsumed()
    // once, so a burst of frames costs a single move of the remaining bytes.
    static ExtractResult extractFrame(const void* data, std::size_t size, std::size_t& readOffset,
                                      ReceivedFrame& frame);
    static ExtractResult extractFrame(const juce::MemoryBlock& buffer, std::size_t& readOffset,
                                      ReceivedFrame& frame)
    {
        return extractFrame(buffer.getData(), buffer.getSize(), readOffset, frame);
    }

    // Removes the bytes before readOffset; the rest becomes the start of the buffer.
    static void discardConsumed(juce::MemoryBlock& buffer, std::size_t readOffset);

    // Text payloads: UTF-8 without terminator. The text ends at the first zero byte, and
    // malformed sequences become U+FFFD, so the result is always valid UTF-8.
    static juce::String decodeText(const void* payload, std::size_t size);

    // A JSON payload as parsed by juce::JSON, or void when it is malformed or nested more
    // than maxJsonDepth levels.
    static juce::var parseJson(const void* payload, std::size_t size);

    // A ChannelList payload as the host's channels, in its order, the first maxChannels of
    // them. Anything that is not a JSON object with a "channels" array gives an empty list.
    static std::vector<ChannelInfo> parseChannelList(const void* payload, std::size_t size);

    // The only check made on a SelectResult payload.
    static bool isJsonObject(const void* payload, std::size_t size);
};

} // namespace tessarin::ombrant
