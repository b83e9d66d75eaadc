#include "plugin/StateBlock.h"

#include "link/FrameCodec.h"

#include <cstdlib>
#include <cstring>

namespace tessarin::ombrant
{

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

namespace
{
// juce::parseXML in JUCE 7.0.5 is not safe on hostile text: a processing instruction followed
// by text inside an element makes it loop forever, and a character reference cut short in
// element content makes it read past the end of its buffer. A DAW hands this reader whatever a
// project file holds, so only text of the shape this plug-in writes gets that far: an optional
// declaration, one element with quoted attributes whose references are complete, empty or
// self-closing, and white space around it.
class PlainXmlCheck
{
public:
    explicit PlainXmlCheck(const juce::String& text) : p(text.getCharPointer()) {}

    bool passes()
    {
        skipSpace();
        if (startsWith("<?"))
        {
            p += 2;
            while (!p.isEmpty() && !startsWith("?>"))
                if (p.getAndAdvance() == '<')
                    return false;
            if (p.isEmpty())
                return false;
            p += 2;
            skipSpace();
        }
        if (p.getAndAdvance() != '<')
            return false;
        const auto name = readName();
        if (name.isEmpty())
            return false;
        for (;;)
        {
            const bool spaced = skipSpace();
            if (startsWith("/>"))
            {
                p += 2;
                break;
            }
            if (*p == '>')
            {
                ++p;
                skipSpace();
                if (!startsWith("</"))
                    return false;
                p += 2;
                if (readName() != name)
                    return false;
                skipSpace();
                if (p.getAndAdvance() != '>')
                    return false;
                break;
            }
            if (!spaced || !readAttribute())
                return false;
        }
        skipSpace();
        return p.isEmpty();
    }

private:
    bool startsWith(const char* prefix) const
    {
        auto q = p;
        for (; *prefix != 0; ++prefix, ++q)
            if (*q != (juce::juce_wchar)*prefix)
                return false;
        return true;
    }

    bool skipSpace()
    {
        bool any = false;
        while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n')
        {
            ++p;
            any = true;
        }
        return any;
    }

    static bool nameStart(juce::juce_wchar c)
    {
        return juce::CharacterFunctions::isLetter(c) || c == '_' || c == ':';
    }

    juce::String readName()
    {
        const auto start = p;
        if (!nameStart(*p))
            return {};
        while (nameStart(*p) || juce::CharacterFunctions::isDigit(*p) || *p == '-' || *p == '.')
            ++p;
        return juce::String(start, p);
    }

    bool readAttribute()
    {
        if (readName().isEmpty())
            return false;
        skipSpace();
        if (p.getAndAdvance() != '=')
            return false;
        skipSpace();
        const auto quote = p.getAndAdvance();
        if (quote != '"' && quote != '\'')
            return false;
        for (;;)
        {
            const auto c = p.getAndAdvance();
            if (c == quote)
                break;
            if (c == 0 || c == '<' || (c == '&' && !readReference()))
                return false;
        }
        // Another attribute, the end of the tag or white space must follow.
        return *p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' || *p == '/' || *p == '>';
    }

    // After '&': a named entity, or a decimal or hexadecimal character reference, up to ';'.
    bool readReference()
    {
        if (*p == '#')
        {
            ++p;
            const bool hex = *p == 'x';
            if (hex)
                ++p;
            int digits = 0;
            while (hex ? (juce::CharacterFunctions::getHexDigitValue(*p) >= 0)
                       : juce::CharacterFunctions::isDigit(*p))
            {
                ++p;
                if (++digits > 7)
                    return false;
            }
            return digits > 0 && p.getAndAdvance() == ';';
        }
        for (const char* entity : {"amp;", "lt;", "gt;", "quot;", "apos;"})
            if (startsWith(entity))
            {
                p += (int)std::strlen(entity);
                return true;
            }
        return false;
    }

    juce::CharPointer_UTF8 p;
};
} // namespace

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
    // A damaged project may hold malformed UTF-8, which juce::String's own decoder can read past
    // the end of; the codec's decoder repairs it first.
    const auto text = tessarin::ombrant::FrameCodec::decodeText(bytes + 8, textBytes);
    if (!PlainXmlCheck(text).passes())
        return std::nullopt;
    const auto xml = juce::parseXML(text);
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
} // namespace tessarin::ombrant
