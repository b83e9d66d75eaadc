#pragma once

#include <juce_core/juce_core.h>

#include <optional>

namespace tessarin::ombrant
{

// The three choices a DAW project keeps, and the block they are stored in: the framework's
// binary wrapper (magic, little-endian text length, one-line XML, a zero byte) around
// <TessarinOmbrant host=".." channel=".." transmit=".."/>. Pure functions over bytes.
struct StateBlock
{
    juce::String host;
    juce::String channel;
    bool transmit = false;

    static constexpr juce::uint32 magic = 0x21324356;

    juce::MemoryBlock write() const;

    // Nothing when the block is short, has another magic or a length of 0 or less, holds no
    // well-formed XML, or its root element has another name. Missing attributes read as empty
    // and off; what a later version adds (attributes, child elements, comments, processing
    // instructions) is ignored.
    static std::optional<StateBlock> read(const void* data, int sizeInBytes);
};
} // namespace tessarin::ombrant
