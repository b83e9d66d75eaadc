/*
 * Checks how the plugin saves and restores its three project choices (host, channel, transmit). A
 * state block is a 4-byte magic word, a 4-byte little-endian length, the XML text and one zero
 * byte. The tests check four things. Saving must match the framework's copyXmlToBinary byte for
 * byte and survive a save, restore and save cycle unchanged. Restoring replaces the choices only
 * from a well-formed block and otherwise leaves the current ones alone. StateBlock::read passes
 * over content it does not know but refuses malformed XML. A host is connected only when its
 * selected name exactly matches a discovered one, even when it is announced after a restore.
 */
#include "support/FakeDnsSd.h"
#include "support/MessagePump.h"
#include "support/OmbrantClientProbe.h"
#include "support/ScriptedHost.h"

#include "plugin/PluginProcessor.h"
#include "plugin/StateBlock.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace tessarin::ombrant;

using tessarin::ombrant::FrameType;

namespace
{
// Builds a block by hand so tests can corrupt it. The stated length defaults to the XML byte
// count, without the trailing zero; a nonnegative statedLength overrides it so the header can
// disagree with the data.
juce::MemoryBlock stateBlockFor(const std::string& xmlText, int statedLength = -1)
{
    juce::MemoryBlock block;
    // false starts writing at the block's beginning rather than appending to it.
    juce::MemoryOutputStream out(block, false);
    out.writeInt(0x21324356);
    out.writeInt(statedLength >= 0 ? statedLength : (int)xmlText.size());
    out.write(xmlText.data(), xmlText.size());
    out.writeByte(0);
    // Flushing trims the block to exactly the bytes written before it is copied out; the stream's
    // destructor runs only after the return value is made.
    out.flush();
    return block;
}

// Skips the 8-byte header and drops the final zero byte, so a 59-byte block gives 50 characters;
// the block must hold at least 9 bytes.
std::string xmlOf(const juce::MemoryBlock& block)
{
    return std::string(static_cast<const char*>(block.getData()) + 8, block.getSize() - 9);
}

// Saved text begins with exactly this declaration and one space, with no newline before the
// element.
const std::string declaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?> ";

// The three choices as plain strings and a bool, so a failed comparison prints all of them through
// the operator<< below.
struct Selection
{
    std::string host, channel;
    bool transmit;
    bool operator==(const Selection& o) const
    {
        return host == o.host && channel == o.channel && transmit == o.transmit;
    }
};

std::ostream& operator<<(std::ostream& os, const Selection& s)
{
    return os << "{" << s.host << ", " << s.channel << ", " << s.transmit << "}";
}

// Reads the processor's current choices, converting the strings to UTF-8 std::string for
// comparison.
Selection selectionOf(TessarinOmbrantProcessor& p)
{
    return {p.getSelectedHostName().toStdString(), p.getSelectedChannelId().toStdString(),
            p.isTransmitEnabled()};
}
} // namespace

// A fresh processor saves empty host and channel and transmit "0". Each case then sets the choices
// and checks the saved bytes, the escaping of the host attribute and a lossless restore.
TEST(ProjectState, SavedBlockIsTheXmlWrapperByteForByte)
{
    FakeDnsSd dns;
    TessarinOmbrantProcessor processor(dns);
    juce::MemoryBlock block;
    processor.getStateInformation(block);
    const std::string fresh = declaration + R"(<TessarinOmbrant host="" channel="" transmit="0"/>)";
    // Nine bytes beyond the XML: 4 of magic, 4 of length and the trailing zero.
    ASSERT_EQ(block.getSize(), fresh.size() + 9);
    EXPECT_EQ(juce::ByteOrder::littleEndianInt(block.getData()), 0x21324356u);
    // The stated length counts only the XML text, not the zero byte after it.
    EXPECT_EQ(juce::ByteOrder::littleEndianInt(static_cast<const char*>(block.getData()) + 4),
              fresh.size());
    EXPECT_EQ(xmlOf(block), fresh);
    EXPECT_EQ(static_cast<const char*>(block.getData())[block.getSize() - 1], 0);

    struct Case
    {
        const char* host;
        const char* channel;
        bool transmit;
        const char* escapedHost;
    };
    // escapedHost is how the host must appear inside its attribute: quotes, ampersand and angle
    // brackets as named entities, tab, newline, non-ASCII text, ^ and ` as numeric references,
    // other punctuation as is.
    const std::vector<Case> cases{
        {"Studio A", "ch-1", true, "Studio A"},
        {"Say \"hi\" & <go>", "", false, "Say &quot;hi&quot; &amp; &lt;go&gt;"},
        {"tab\there\nline", "x", true, "tab&#9;here&#10;line"},
        {"Z\xc3\xbcrich ^`", "\xc3\xa9t\xc3\xa9", false, "Z&#252;rich &#94;&#96;"},
        {"!#$%'()*+,-./:;=?[\\]_{|}~@", "", true, "!#$%'()*+,-./:;=?[\\]_{|}~@"},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.host);
        FakeDnsSd dnsA;
        TessarinOmbrantProcessor saved(dnsA);
        saved.setSelectedHostName(juce::String::fromUTF8(c.host));
        saved.setSelectedChannelId(juce::String::fromUTF8(c.channel));
        saved.setTransmitEnabled(c.transmit);
        juce::MemoryBlock first;
        saved.getStateInformation(first);
        // The same element written through JUCE's own copyXmlToBinary; the processor's block must
        // equal it exactly.
        juce::XmlElement xml("TessarinOmbrant");
        xml.setAttribute("host", juce::String::fromUTF8(c.host));
        xml.setAttribute("channel", juce::String::fromUTF8(c.channel));
        xml.setAttribute("transmit", c.transmit ? "1" : "0");
        juce::MemoryBlock viaFramework;
        juce::AudioProcessor::copyXmlToBinary(xml, viaFramework);
        EXPECT_EQ(first, viaFramework);
        // The failure message prints the whole saved XML so the wrong escape can be seen.
        EXPECT_NE(xmlOf(first).find(std::string("host=\"") + c.escapedHost + "\""),
                  std::string::npos)
            << xmlOf(first);
        // No newline anywhere: line breaks in values must come out as references and no formatting
        // newlines may be added.
        EXPECT_EQ(xmlOf(first).find('\n'), std::string::npos);

        // A second processor with its own fake DNS restores the block; saving it again must give
        // the identical bytes.
        FakeDnsSd dnsB;
        TessarinOmbrantProcessor restored(dnsB);
        restored.setStateInformation(first.getData(), (int)first.getSize());
        EXPECT_EQ(selectionOf(restored), (Selection{c.host, c.channel, c.transmit}));
        juce::MemoryBlock second;
        restored.getStateInformation(second);
        EXPECT_EQ(first, second);
    }
}

// Each case starts from the choices in before, then restores a block. Where after equals before,
// the block was refused whole; any accepted block replaces all three choices, missing attributes
// becoming empty and transmit false.
TEST(ProjectState, RestoreAcceptsOnlyWellFormedBlocks)
{
    const Selection before{"Before", "old", true};
    auto xml = [](const std::string& element) { return declaration + element; };
    struct Case
    {
        const char* what;
        juce::MemoryBlock block;
        Selection after;
    };
    // The reference block every header-corruption case starts from.
    const auto good = xml(R"(<TessarinOmbrant host="H" channel="c" transmit="1"/>)");
    juce::MemoryBlock wrongMagic = stateBlockFor(good);
    // Flipping the lowest bit of the first byte is enough to make the magic word fail to match.
    static_cast<char*>(wrongMagic.getData())[0] ^= 1;
    // Among the accepted cases: the root name matches in any case, but attribute names must match
    // exactly. transmit is true for "2", "-1" and " 2" and false for "true", "yes" and "". A
    // stated length past the data reads what is there. An invalid byte in a value is replaced
    // rather than refused.
    const std::vector<Case> cases{
        {"a good block", stateBlockFor(good), {"H", "c", true}},
        {"root name in another case",
         stateBlockFor(xml(R"(<tessarinombrant host="H" channel="c" transmit="1"/>)")),
         {"H", "c", true}},
        {"transmit 2",
         stateBlockFor(xml(R"(<TessarinOmbrant host="H" channel="c" transmit="2"/>)")),
         {"H", "c", true}},
        {"transmit -1",
         stateBlockFor(xml(R"(<TessarinOmbrant host="H" channel="c" transmit="-1"/>)")),
         {"H", "c", true}},
        {"transmit ' 2'",
         stateBlockFor(xml(R"(<TessarinOmbrant host="H" channel="c" transmit=" 2"/>)")),
         {"H", "c", true}},
        {"transmit true",
         stateBlockFor(xml(R"(<TessarinOmbrant host="H" channel="c" transmit="true"/>)")),
         {"H", "c", false}},
        {"transmit yes",
         stateBlockFor(xml(R"(<TessarinOmbrant host="H" channel="c" transmit="yes"/>)")),
         {"H", "c", false}},
        {"transmit empty",
         stateBlockFor(xml(R"(<TessarinOmbrant host="H" channel="c" transmit=""/>)")),
         {"H", "c", false}},
        {"attributes missing", stateBlockFor(xml("<TessarinOmbrant/>")), {"", "", false}},
        {"attribute names are exact",
         stateBlockFor(xml(R"(<TessarinOmbrant Host="H" CHANNEL="c" transmit="1"/>)")),
         {"", "", true}},
        {"stated length past the data", stateBlockFor(good, 5000), {"H", "c", true}},
        {"another root", stateBlockFor(xml(R"(<Other host="H" channel="c" transmit="1"/>)")),
         before},
        {"malformed XML", stateBlockFor(xml(R"(<TessarinOmbrant host="H)")), before},
        {"an end tag and single quotes",
         stateBlockFor(
             xml("<TessarinOmbrant host='H' channel=\"c\" transmit='1'></TessarinOmbrant>")),
         {"H", "c", true}},
        {"no declaration, references in values",
         stateBlockFor(R"(<TessarinOmbrant host="&#72;&#x49;&amp;" channel="c" transmit="1"/>)"),
         {"HI&", "c", true}},
        {"a character reference cut short",
         stateBlockFor(xml(R"(<TessarinOmbrant host="H&#x" channel="c" transmit="1"/>)")), before},
        {"content inside the element",
         stateBlockFor(xml(R"(<TessarinOmbrant host="H">&#x</TessarinOmbrant>)")), before},
        {"a processing instruction inside the element",
         stateBlockFor(xml("<TessarinOmbrant host=\"H\"><?\?>s</TessarinOmbrant>")), before},
        {"a mismatched end tag",
         stateBlockFor(xml(R"(<TessarinOmbrant host="H" channel="c" transmit="1"></Other>)")),
         before},
        {"attributes with no space between them",
         stateBlockFor(xml(R"(<TessarinOmbrant host="H"channel="c" transmit="1"/>)")), before},
        {"an unknown entity",
         stateBlockFor(xml(R"(<TessarinOmbrant host="H&nbsp;" channel="c" transmit="1"/>)")),
         before},
        {"a character reference longer than any character",
         stateBlockFor(xml(R"(<TessarinOmbrant host="&#1234567890123;" channel="c"/>)")), before},
        {"malformed UTF-8 in a value",
         stateBlockFor(xml("<TessarinOmbrant host=\"x\xff\" channel=\"c\" transmit=\"1\"/>")),
         {"x\xef\xbf\xbd", "c", true}},
        // The stated length ends inside a multi-byte sequence, after the element: not well-formed.
        {"malformed UTF-8 at the end of the text",
         stateBlockFor(good + "\xf0\x9f", (int)good.size() + 2), before},
        {"wrong magic", wrongMagic, before},
        {"length 0", stateBlockFor(good, 0), before},
        {"negative length", {}, before},
        {"eight bytes", juce::MemoryBlock(stateBlockFor(good).getData(), 8), before},
        {"empty", juce::MemoryBlock(), before},
    };
    // Each case is copied so the negative-length case can rewrite its block; the vector itself is
    // const.
    for (auto c : cases)
    {
        SCOPED_TRACE(c.what);
        // Built here because stateBlockFor takes any negative statedLength to mean the true
        // length. The header's length field is patched to -5 directly instead.
        if (std::string(c.what) == "negative length")
        {
            c.block = stateBlockFor(good);
            const juce::int32 negative = -5;
            std::memcpy(static_cast<char*>(c.block.getData()) + 4, &negative, 4);
        }
        FakeDnsSd dns;
        TessarinOmbrantProcessor processor(dns);
        // Set before every restore so a refused block shows up as an unchanged selection.
        processor.setSelectedHostName(before.host);
        processor.setSelectedChannelId(before.channel);
        processor.setTransmitEnabled(before.transmit);
        processor.setStateInformation(c.block.getData(), (int)c.block.getSize());
        EXPECT_EQ(selectionOf(processor), c.after);
    }
}

// What a later version may add around the three choices is passed over; what is not
// well-formed is still refused as a whole.
TEST(ProjectState, ReaderKeepsTheChoicesFromALaterVersionsState)
{
    // Root start tag without its closing bracket, so cases can add children, attributes or "/>".
    const std::string root = R"(<TessarinOmbrant host="H" channel="c" transmit="1")";
    const std::string end = "</TessarinOmbrant>";
    const Selection chosen{"H", "c", true};
    // 100000 nested <n> elements, opened then closed, to check that deep nesting is still read.
    std::string deep;
    for (int i = 0; i < 100000; ++i)
        deep += "<n>";
    for (int i = 0; i < 100000; ++i)
        deep += "</n>";
    // Read in linear time: checked pairwise, these take hours.
    std::string manyAttributes;
    for (int i = 0; i < 100000; ++i)
        manyAttributes += " a" + std::to_string(i) + "=\"\"";
    // read holds the expected choices, or is nullopt when StateBlock::read must refuse the whole
    // text.
    struct Case
    {
        const char* what;
        std::string xml;
        std::optional<Selection> read;
    };
    // Accepted text may carry unknown attributes, children, text, CDATA, comments and processing
    // instructions; only the root's own attributes are read. Structural faults anywhere refuse the
    // whole text: open or misordered elements, a second root, stray text, bare ampersands, ']]>'
    // in text, '<' in a value, repeated attributes, '--' in a comment, a declaration not at the
    // start, or a document type.
    const std::vector<Case> cases{
        {"a hundred thousand attributes on the root and on a child",
         root + manyAttributes + "><Extra" + manyAttributes + "/>" + end, chosen},
        {"unknown attributes around the known ones",
         declaration +
             R"(<TessarinOmbrant version="2" host="H" gain='-3&#46;5' channel="c" transmit="1" x:y=""/>)",
         chosen},
        {"a child element", declaration + root + R"(><Routing bus="2"/>)" + end, chosen},
        {"nested children with text, references and CDATA",
         root +
             "><Extra a='1'>text &amp; more<Deep>&#x41;<![CDATA[<raw> & ]]></Deep></Extra>\n "
             "<Other/>" +
             end,
         chosen},
        {"comments and processing instructions everywhere",
         declaration + "<!-- saved by 2.0 --><?app hint?>\n" + root +
             "><!-- inside --><?app x?><!----></TessarinOmbrant ><!-- after --> <?app?>\n",
         chosen},
        // The shape JUCE's own parser never returns from.
        {"a processing instruction followed by text", root + "><?app x?>text" + end, chosen},
        {"a child with the root's name and other values",
         root + R"(><TessarinOmbrant host="X" channel="y" transmit="0"/>)" + end, chosen},
        {"elements nested 100000 deep", root + ">" + deep + end, chosen},
        {"only attributes this version does not know",
         R"(<TessarinOmbrant version="3"><Choices host="H" transmit="1"/></TessarinOmbrant>)",
         Selection{"", "", false}},
        {"another root with the known attributes", R"(<Other host="H"><TessarinOmbrant/></Other>)",
         std::nullopt},
        {"a child left open", root + "><Extra>" + end, std::nullopt},
        {"children closed out of order", root + "><A><B></A></B>" + end, std::nullopt},
        {"a second root element", root + "/><Extra/>", std::nullopt},
        {"an end tag after the root", root + "/></Extra>", std::nullopt},
        {"text after the root", root + "/>text", std::nullopt},
        {"a bare ampersand in text", root + ">a & b" + end, std::nullopt},
        {"a character reference cut short in text", root + "><Extra>&#x</Extra>" + end,
         std::nullopt},
        {"an unknown entity in text", root + "><Extra>&nbsp;</Extra>" + end, std::nullopt},
        {"']]>' in text", root + ">a ]]> b" + end, std::nullopt},
        {"a character reference cut short in a child's attribute",
         root + R"(><Extra a="&#x"/>)" + end, std::nullopt},
        {"'<' in an unknown attribute", R"(<TessarinOmbrant host="H" note="<"/>)", std::nullopt},
        {"a repeated attribute", R"(<TessarinOmbrant host="H" host="I"/>)", std::nullopt},
        {"a repeated attribute on a child", root + R"(><Extra a="1" a="2"/>)" + end, std::nullopt},
        {"a child's attributes with no space between them", root + R"(><Extra a="1"b="2"/>)" + end,
         std::nullopt},
        {"'--' inside a comment", "<!-- a -- b -->" + root + "/>", std::nullopt},
        {"a comment never closed", root + "><!-- open" + end, std::nullopt},
        {"a processing instruction never closed", root + "><?app " + end, std::nullopt},
        {"a processing instruction with no target", root + "><? x?>" + end, std::nullopt},
        {"a declaration after the start", "<!-- x --><?xml version=\"1.0\"?>" + root + "/>",
         std::nullopt},
        {"a CDATA section never closed", root + "><![CDATA[ x " + end, std::nullopt},
        {"a document type", "<!DOCTYPE TessarinOmbrant [<!ENTITY e \"H\">]>" + root + "/>",
         std::nullopt},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        const auto block = stateBlockFor(c.xml);
        // Reads straight from the block's bytes and size, returning an optional holding host,
        // channel and transmit.
        const auto state = StateBlock::read(block.getData(), (int)block.getSize());
        // Presence must agree first; the fields are compared only when both sides have a value.
        EXPECT_EQ(state.has_value(), c.read.has_value());
        if (state && c.read)
        {
            EXPECT_EQ((Selection{state->host.toStdString(), state->channel.toStdString(),
                                 state->transmit}),
                      *c.read);
        }
    }
}

// The fake DNS resolves "Studio" to the scripted host's loopback port. The client must list the
// announced host before selection is tried.
TEST(ProjectState, HostSelectionConnectsOnlyToADiscoveredNameByteForByte)
{
    FakeDnsSd dns;
    ScriptedHost host;
    dns.answerResolve("Studio", {"127.0.0.1", host.port()});
    TessarinOmbrantProcessor processor(dns);
    dns.announce("Studio");
    ASSERT_TRUE(pumpUntil([&] { return !processor.getClient().getHosts().empty(); }));

    // A name that differs only in case is stored as given but starts no connection.
    processor.setSelectedHostName("studio");
    EXPECT_EQ(processor.getSelectedHostName(), "studio");
    // rfind with position 0 tests for a prefix: the client's pending request must not start with
    // "connect:".
    EXPECT_EQ(OmbrantClientProbe::hostRequest(processor.getClient()).rfind("connect:", 0),
              std::string::npos);
    EXPECT_FALSE(host.accept(300));

    // The exact discovered name connects, and the host's first frame is Hello.
    processor.setSelectedHostName("Studio");
    ASSERT_TRUE(host.accept());
    ASSERT_TRUE(host.nextFrameOf(FrameType::Hello));

    // The same name again reconnects.
    processor.setSelectedHostName("Studio");
    // Reselecting drops the old connection before a new one is accepted.
    EXPECT_TRUE(host.peerClosed());
    ASSERT_TRUE(host.accept());
    EXPECT_TRUE(host.nextFrameOf(FrameType::Hello));
}

// The restored host is not announced yet, so nothing may connect. Once it is announced, the client
// connects, says Hello and selects the restored channel.
TEST(ProjectState, ProjectRestoredBeforeDiscoveryConnectsWhenTheHostIsAnnounced)
{
    FakeDnsSd dns;
    ScriptedHost host;
    dns.answerResolve("Studio", {"127.0.0.1", host.port()});
    TessarinOmbrantProcessor processor(dns);
    // Builds a well-formed state block from the three choices without a processor instance.
    const auto state = TessarinOmbrantProcessor::makeStateBlock("Studio", "talk-2", true);
    processor.setStateInformation(state.getData(), (int)state.getSize());
    EXPECT_FALSE(host.accept(300));

    dns.announce("Studio");
    ASSERT_TRUE(host.accept());
    ASSERT_TRUE(host.nextFrameOf(FrameType::Hello));
    auto select = host.nextFrameOf(FrameType::SelectChannel);
    ASSERT_TRUE(select);
    // The channel choice travels as a JSON object with a channelId field.
    EXPECT_EQ(select->payload, R"({"channelId":"talk-2"})");
}
