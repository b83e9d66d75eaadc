#include "plugin/StateBlock.h"

#include "link/FrameCodec.h"

#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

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
// project file holds, and a later version of the plug-in may save more than this one reads
// (attributes, child elements, comments, processing instructions). So the whole text is checked
// for well-formedness here, and JUCE is handed only the root element rebuilt from the attributes
// this version reads: one self-closing element with quoted, complete values, a shape it parses
// safely. No document type is accepted: it could declare entities.
class StateXmlScan
{
public:
    explicit StateXmlScan(const juce::String& text) : p(text.getCharPointer()) {}

    // The root element with only the known attributes, as text; nothing when the document is not
    // well-formed.
    std::optional<juce::String> knownRoot()
    {
        skipSpace();
        if (startsWith("<?") && !instruction(true))
            return std::nullopt;
        if (!miscellany() || *p != '<' || !elementTree() || !miscellany() || !p.isEmpty())
            return std::nullopt;
        return root;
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

    static bool isSpace(juce::juce_wchar c)
    {
        return c == ' ' || c == '\t' || c == '\r' || c == '\n';
    }

    bool skipSpace()
    {
        bool any = false;
        while (isSpace(*p))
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

    // Up to and past `end`; false when the text ends first. `forbidden`, if given, may not occur
    // before it.
    bool skipPast(const char* end, const char* forbidden = nullptr)
    {
        for (; !p.isEmpty(); ++p)
        {
            if (startsWith(end))
            {
                p += (int)std::strlen(end);
                return true;
            }
            if (forbidden != nullptr && startsWith(forbidden))
                return false;
        }
        return false;
    }

    // Comments, processing instructions and white space outside the root element.
    bool miscellany()
    {
        for (;;)
        {
            skipSpace();
            if (startsWith("<!--"))
            {
                if (!comment())
                    return false;
            }
            else if (startsWith("<?"))
            {
                if (!instruction(false))
                    return false;
            }
            else
                return true;
        }
    }

    bool comment()
    {
        p += 4;
        // "--" may only close a comment.
        return skipPast("-->", "--");
    }

    // A processing instruction; the target "xml" is the declaration, allowed only at the start.
    bool instruction(bool atStart)
    {
        p += 2;
        const auto target = readName();
        if (target.isEmpty() || (target.equalsIgnoreCase("xml") && !atStart))
            return false;
        if (startsWith("?>"))
        {
            p += 2;
            return true;
        }
        return skipSpace() && skipPast("?>");
    }

    // The root element and everything in it, without recursion so that deep nesting cannot
    // exhaust the stack.
    bool elementTree()
    {
        std::vector<juce::String> open;
        if (!startTag(open, true))
            return false;
        while (!open.empty())
        {
            if (p.isEmpty())
                return false;
            if (startsWith("</"))
            {
                p += 2;
                if (readName() != open.back())
                    return false;
                skipSpace();
                if (p.getAndAdvance() != '>')
                    return false;
                open.pop_back();
            }
            else if (startsWith("<!--"))
            {
                if (!comment())
                    return false;
            }
            else if (startsWith("<![CDATA["))
            {
                p += 9;
                if (!skipPast("]]>"))
                    return false;
            }
            else if (startsWith("<?"))
            {
                if (!instruction(false))
                    return false;
            }
            else if (*p == '<')
            {
                if (!startTag(open, false))
                    return false;
            }
            else if (!characterData())
                return false;
        }
        return true;
    }

    // From '<' to the end of the tag; an element left open goes on `open`. The root's known
    // attributes are kept as written.
    bool startTag(std::vector<juce::String>& open, bool isRoot)
    {
        ++p;
        const auto name = readName();
        if (name.isEmpty())
            return false;
        std::set<juce::String> seen; // a set: a tag may carry any number of attributes
        juce::StringArray known;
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
                open.push_back(name);
                break;
            }
            const auto start = p;
            juce::String attribute;
            if (!spaced || !readAttribute(attribute) || !seen.insert(attribute).second)
                return false;
            if (attribute == "host" || attribute == "channel" || attribute == "transmit")
                known.add(juce::String(start, p));
        }
        if (isRoot)
            root = "<" + name + (known.isEmpty() ? "" : " " + known.joinIntoString(" ")) + "/>";
        return true;
    }

    bool readAttribute(juce::String& name)
    {
        name = readName();
        if (name.isEmpty())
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
        return isSpace(*p) || *p == '/' || *p == '>';
    }

    // Text inside an element, up to the next markup.
    bool characterData()
    {
        while (!p.isEmpty() && *p != '<')
        {
            if (startsWith("]]>"))
                return false;
            if (p.getAndAdvance() == '&' && !readReference())
                return false;
        }
        return true;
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
    juce::String root;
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
    const auto root = StateXmlScan(text).knownRoot();
    if (!root)
        return std::nullopt;
    const auto xml = juce::parseXML(*root);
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
