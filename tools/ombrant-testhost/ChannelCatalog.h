#pragma once

#include <juce_core/juce_core.h>

#include <string>
#include <vector>

namespace tessarin::ombrant::testhost
{

// The channels this host offers, kept as the JSON object it sends so that whatever a
// channels file holds (odd types, extra keys) reaches the plug-in as written.
class ChannelCatalog
{
public:
    // A small intercom: four channels with names, abbreviations and colours.
    static ChannelCatalog makeDefault();

    // Either a ChannelList object ({"channels": [...]}) or a bare array of channel objects.
    static bool fromJson(const juce::String& text, ChannelCatalog& catalog, juce::String& error);

    juce::MemoryBlock channelListPayload() const;

    // Ids are matched exactly: the plug-in is expected to echo the id it was given.
    bool contains(const std::string& id) const;
    const std::vector<std::string>& ids() const { return channelIds; }

private:
    juce::var listObject;
    std::vector<std::string> channelIds;
};

} // namespace tessarin::ombrant::testhost
