/*
 * Builds and parses the list of channels the test host offers: makeDefault writes four channels as
 * JSON and feeds that text through fromJson, so the default list and a supplied one take the same
 * path. fromJson keeps the parsed object for channelListPayload to send out as JSON, and collects
 * the usable ids for contains to look up.
 */
#include "tools/ombrant-testhost/ChannelCatalog.h"

#include <algorithm>

namespace tessarin::ombrant::testhost
{
namespace
{
// One channel object with the fields the list uses, the colour given as three components.
juce::var channel(const char* id, const char* name, const char* abbreviation, double r, double g,
                  double b)
{
    auto* object = new juce::DynamicObject();
    object->setProperty("id", id);
    object->setProperty("name", name);
    object->setProperty("abbreviation", abbreviation);
    object->setProperty("colorR", r);
    object->setProperty("colorG", g);
    object->setProperty("colorB", b);
    return object;
}
} // namespace

ChannelCatalog ChannelCatalog::makeDefault()
{
    juce::Array<juce::var> list;
    list.add(channel("production", "Production", "PL", 0.20, 0.45, 0.95));
    list.add(channel("stage", "Stage Manager", "SM", 0.95, 0.55, 0.15));
    list.add(channel("audio", "Audio", "A1", 0.25, 0.75, 0.40));
    list.add(channel("lighting", "Lighting", "LX", 0.80, 0.30, 0.75));

    auto* object = new juce::DynamicObject();
    object->setProperty("channels", list);
    ChannelCatalog catalog;
    juce::String error;
    // The error is not checked: the text is built just above from fixed entries.
    fromJson(juce::JSON::toString(juce::var(object), true), catalog, error);
    return catalog;
}

bool ChannelCatalog::fromJson(const juce::String& text, ChannelCatalog& catalog,
                              juce::String& error)
{
    juce::var parsed;
    const auto result = juce::JSON::parse(text, parsed);
    if (result.failed())
    {
        error = "channels: " + result.getErrorMessage();
        return false;
    }
    // A bare array is wrapped as {"channels": [...]}, so both accepted forms end up the same
    // shape.
    if (parsed.isArray())
    {
        auto* object = new juce::DynamicObject();
        object->setProperty("channels", parsed);
        parsed = object;
    }
    const auto* list = parsed.getProperty("channels", {}).getArray();
    if (!parsed.isObject() || list == nullptr)
    {
        error = "channels: expected {\"channels\": [...]} or an array of channel objects";
        return false;
    }

    // The caller's catalog is replaced only at the end, after parsing succeeds; on failure it
    // keeps its previous contents.
    ChannelCatalog fresh;
    // The whole object is kept, entries with empty ids included, so the payload sends the list as
    // given.
    fresh.listObject = parsed;
    for (const auto& entry : *list)
    {
        // The plug-in reads an id as text, a number included, and drops an empty one.
        const auto id = entry.getProperty("id", {}).toString().toStdString();
        if (entry.isObject() && !id.empty())
            fresh.channelIds.push_back(id);
    }
    catalog = std::move(fresh);
    return true;
}

juce::MemoryBlock ChannelCatalog::channelListPayload() const
{
    const auto text = juce::JSON::toString(listObject, true);
    return {text.toRawUTF8(), text.getNumBytesAsUTF8()};
}

bool ChannelCatalog::contains(const std::string& id) const
{
    return std::find(channelIds.begin(), channelIds.end(), id) != channelIds.end();
}

} // namespace tessarin::ombrant::testhost
