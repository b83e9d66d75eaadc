#include "plugin/StateBlock.h"

#include <cstdlib>

juce::MemoryBlock StateBlock::write() const
{
    juce::XmlElement xml("TessarinOmbrant");
    xml.setAttribute("host", host);
    xml.setAttribute("channel", channel);
    xml.setAttribute("transmit", transmit ? "1" : "0");

    // The same bytes as AudioProcessor::copyXmlToBinary writes.
    juce::MemoryBlock block;
    {
        juce::MemoryOutputStream out(block, false);
        out.writeInt((int)magic);
        out.writeInt(0);
        xml.writeTo(out, juce::XmlElement::TextFormat().singleLine());
        out.writeByte(0);
    }
    const auto length = juce::ByteOrder::swapIfBigEndian((juce::uint32)(block.getSize() - 9));
    block.copyFrom(&length, 4, 4);
    return block;
}

std::optional<StateBlock> StateBlock::read(const void* data, int sizeInBytes)
{
    if (data == nullptr || sizeInBytes <= 8)
        return std::nullopt;
    const auto* bytes = static_cast<const char*>(data);
    if (juce::ByteOrder::littleEndianInt(bytes) != magic)
        return std::nullopt;
    const auto length = (juce::int32)juce::ByteOrder::littleEndianInt(bytes + 4);
    if (length <= 0)
        return std::nullopt;
    const auto textBytes = std::min((size_t)length, (size_t)sizeInBytes - 8);
    const auto xml = juce::parseXML(juce::String::fromUTF8(bytes + 8, (int)textBytes));
    if (xml == nullptr || !xml->getTagName().equalsIgnoreCase("TessarinOmbrant"))
        return std::nullopt;

    StateBlock state;
    state.host = xml->getStringAttribute("host");
    state.channel = xml->getStringAttribute("channel");
    // C's decimal conversion: leading blanks, a sign, digits; "true" or "" read as 0.
    state.transmit = xml->hasAttribute("transmit") &&
                     std::strtol(xml->getStringAttribute("transmit").toRawUTF8(), nullptr, 10) != 0;
    return state;
}
