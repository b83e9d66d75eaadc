#include "editor/PluginEditor.h"

#include "link/FrameCodec.h"

#include "plugin/PluginProcessor.h"

#include <OmbrantBinaryData.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>

namespace tessarin::ombrant
{

using namespace OmbrantPalette;
using tessarin::ombrant::ChannelInfo;

namespace
{
// Host names come from the network and may be malformed UTF-8, which juce::String's own decoder
// can read past the end of.
juce::String fromUtf8(const std::string& text)
{
    return tessarin::ombrant::FrameCodec::decodeText(text.data(), text.size());
}
} // namespace

TessarinOmbrantEditor::TessarinOmbrantEditor(TessarinOmbrantProcessor& owner)
    : juce::AudioProcessorEditor(owner), processorRef(owner)
{
    setLookAndFeel(&lookAndFeel);

    // The cache hands a later window the image this one decoded.
    logoImage = juce::ImageCache::getFromMemory(OmbrantBinaryData::logo_png,
                                                OmbrantBinaryData::logo_pngSize);

    titleLabel.setText("Ombrant", juce::dontSendNotification);
    titleLabel.setFont(juce::Font("Heiti SC", "Medium", 40.0f));
    titleLabel.setJustificationType(juce::Justification::centredLeft);
    titleLabel.setColour(juce::Label::textColourId, kBlue);
    titleLabel.setColour(juce::Label::backgroundColourId, juce::Colours::transparentBlack);
    titleLabel.setOpaque(false);
    addAndMakeVisible(titleLabel);

    versionLabel.setJustificationType(juce::Justification::centredLeft);
    versionLabel.setColour(juce::Label::textColourId, kMuted);
    versionLabel.setColour(juce::Label::backgroundColourId, juce::Colours::transparentBlack);
    versionLabel.setOpaque(false);
    versionLabel.setFont(juce::Font(15.5f));
    versionLabel.setText("Version 1.0", juce::dontSendNotification);
    addAndMakeVisible(versionLabel);

    styleSectionLabel(hostLabel, "HOST");
    styleSectionLabel(channelLabel, "CHANNEL");
    addAndMakeVisible(hostLabel);
    addAndMakeVisible(channelLabel);

    hostBox.setTextWhenNothingSelected("Select Tessarin host");
    hostBox.setName("hostBox");
    hostBox.onChange = [this] { hostChosen(); };
    addAndMakeVisible(hostBox);

    channelBox.setTextWhenNothingSelected("Select channel");
    channelBox.setName("channelBox");
    channelBox.onChange = [this] { channelChosen(); };
    addAndMakeVisible(channelBox);

    transmitButton.setName("transmitButton");
    transmitButton.setClickingTogglesState(true);
    transmitButton.setToggleState(processorRef.isTransmitEnabled(), juce::dontSendNotification);
    transmitButton.onClick = [this] { transmitClicked(); };
    addAndMakeVisible(transmitButton);

    refreshButton.onClick = [this] { refreshClicked(); };
    addAndMakeVisible(refreshButton);

    auto& client = processorRef.getClient();
    client.onHostsChanged = [this] { refreshHostList(); };
    client.onChannelsChanged = [this]
    {
        refreshChannelList();
        repaint();
    };
    client.onConnectionChanged = [this] { refreshStatus(); };

    refreshHostList();
    refreshChannelList();
    syncChannelColours();
    refreshStatus();

    startTimer(33);

    setSize(editorWidth, editorHeight);
    setResizable(false, false);
    // Fixed limits as well, so that a host that asks for another size is answered with this one.
    setResizeLimits(editorWidth, editorHeight, editorWidth, editorHeight);
    setOpaque(false);
}

TessarinOmbrantEditor::~TessarinOmbrantEditor()
{
    stopTimer();
    // A notification still queued for the message thread finds these empty.
    auto& client = processorRef.getClient();
    client.onHostsChanged = nullptr;
    client.onChannelsChanged = nullptr;
    client.onConnectionChanged = nullptr;
    setLookAndFeel(nullptr);
}

void TessarinOmbrantEditor::styleSectionLabel(juce::Label& label, const juce::String& text)
{
    label.setText(text, juce::dontSendNotification);
    label.setFont(juce::Font(15.5f));
    label.setColour(juce::Label::textColourId, kMuted);
    label.setColour(juce::Label::backgroundColourId, juce::Colours::transparentBlack);
    label.setOpaque(false);
    label.setJustificationType(juce::Justification::centredLeft);
}

juce::String TessarinOmbrantEditor::channelItemText(const ChannelInfo& channel)
{
    auto text = fromUtf8(channel.name);
    if (!channel.abbreviation.empty())
        text << " [" << fromUtf8(channel.abbreviation) << "]";
    return text;
}

juce::Colour TessarinOmbrantEditor::channelColour(const ChannelInfo& channel)
{
    return juce::Colour::fromFloatRGBA(channel.colorR, channel.colorG, channel.colorB, 1.0f);
}

//==============================================================================
void TessarinOmbrantEditor::resized()
{
    auto area = getLocalBounds().reduced(28, 22);

    auto header = area.removeFromTop(56);
    header.removeFromLeft(68); // the logo's square, painted over the children
    header.removeFromTop(10);
    titleLabel.setBounds(header);

    area.removeFromTop(12);
    hostLabel.setBounds(area.removeFromTop(18));
    area.removeFromTop(4);

    auto hostRow = area.removeFromTop(34);
    refreshButton.setBounds(hostRow.removeFromRight(106));
    hostRow.removeFromRight(12);
    hostBox.setBounds(hostRow);

    area.removeFromTop(12);
    channelLabel.setBounds(area.removeFromTop(18));
    area.removeFromTop(4);
    channelBox.setBounds(area.removeFromTop(34));

    area.removeFromTop(12);
    auto bottomRow = area.removeFromTop(34);
    transmitButton.setBounds(bottomRow.removeFromRight(106));
    bottomRow.removeFromRight(12);
    versionLabel.setBounds(bottomRow);
}

//==============================================================================
void TessarinOmbrantEditor::timerCallback()
{
    refreshStatus();
    // A box is rebuilt only when its list or the saved choice changed: with thousands of
    // channels listed and nothing happening, a tick costs two counters and two string compares.
    auto& client = processorRef.getClient();
    if (client.channelsVersion() != shownChannels.version ||
        processorRef.getSelectedChannelId() != shownChannels.saved)
        refreshChannelList();
    if (client.hostsVersion() != shownHosts.version ||
        processorRef.getSelectedHostName() != shownHosts.saved)
        refreshHostList();

    // The light follows the input level.
    repaint(juce::Rectangle<int>(getWidth() - 96, 28, 72, 60).getIntersection(getLocalBounds()));
}

void TessarinOmbrantEditor::refreshStatus()
{
    versionLabel.setText("Version 1.0", juce::dontSendNotification);

    const bool transmit = processorRef.isTransmitEnabled();
    if (transmit != transmitButton.getToggleState())
        transmitButton.setToggleState(transmit, juce::dontSendNotification);
}

bool TessarinOmbrantEditor::choicePending(const juce::ComboBox& box, const Shown& shown)
{
    return box.getSelectedId() != shown.selectedId;
}

void TessarinOmbrantEditor::refreshHostList()
{
    // Rebuilding now would replace the pick before its callback reads it; the callback
    // rebuilds instead.
    if (choicePending(hostBox, shownHosts))
        return;

    auto& client = processorRef.getClient();
    const auto saved = processorRef.getSelectedHostName();
    const auto version = client.hostsVersion(); // before the copy: a later change shows again
    const auto hosts = client.getHosts();
    hostBox.clear(juce::dontSendNotification);
    hostIds.beginList(!hostBox.isPopupActive());
    int match = 0;
    for (const auto& host : hosts)
    {
        if (host.name.empty())
            continue;
        const int id = hostIds.idFor(host.name);
        if (hostBox.indexOfItemId(id) < 0) // a repeated name is listed once
            hostBox.addItem(fromUtf8(host.name), id);
        if (fromUtf8(host.name) == saved) // as the processor matches a saved name
            match = id;
    }
    hostIds.endList();

    // The saved host or nothing: a host that is not listed is still saved, and shows as the
    // box's prompt until it is announced again.
    hostBox.setSelectedId(match, juce::dontSendNotification);
    shownHosts = {version, saved, hostBox.getSelectedId()};
}

void TessarinOmbrantEditor::refreshChannelList()
{
    if (choicePending(channelBox, shownChannels))
        return;

    auto& client = processorRef.getClient();
    const auto saved = processorRef.getSelectedChannelId();
    const auto version = client.channelsVersion();
    const auto channels = client.getChannels();
    const auto savedId = saved.toStdString();

    // One item per channel id; of repeated ids the last entry is the one listed.
    std::unordered_map<std::string, size_t> lastOf;
    lastOf.reserve(channels.size());
    for (size_t i = 0; i < channels.size(); ++i)
        lastOf[channels[i].id] = i;

    channelBox.clear(juce::dontSendNotification);
    channelIds.beginList(!channelBox.isPopupActive());
    int match = 0;
    for (size_t i = 0; i < channels.size(); ++i)
    {
        if (lastOf[channels[i].id] != i)
            continue;
        const auto text = channelItemText(channels[i]);
        if (text.isEmpty())
            continue;
        const int id = channelIds.idFor(channels[i].id);
        channelBox.addItem(text, id);
        if (channels[i].id == savedId)
            match = id;
    }
    channelIds.endList();

    channelBox.setSelectedId(match, juce::dontSendNotification);
    shownChannels = {version, saved, channelBox.getSelectedId()};

    syncChannelColours();
    channelBox.repaint(); // its fill is the channel's colour
}

void TessarinOmbrantEditor::syncChannelColours()
{
    lookAndFeel.channelColours.clear();
    for (const auto& channel : processorRef.getClient().getChannels())
        lookAndFeel.channelColours[channelItemText(channel)] = channelColour(channel);
}

//==============================================================================
void TessarinOmbrantEditor::hostChosen()
{
    const int id = hostBox.getSelectedId();
    shownHosts.selectedId = id; // taken: refreshes may rebuild the box again
    // The pick names the host the user saw; it applies only while that host is listed.
    if (const auto* name = hostIds.keyFor(id))
    {
        const auto hosts = processorRef.getClient().getHosts();
        if (std::any_of(hosts.begin(), hosts.end(), [&](const auto& h) { return h.name == *name; }))
            processorRef.setSelectedHostName(fromUtf8(*name));
    }
    // Back to the saved host, and to the channels of the host now being reached.
    refreshHostList();
    refreshChannelList();
}

void TessarinOmbrantEditor::channelChosen()
{
    const int id = channelBox.getSelectedId();
    shownChannels.selectedId = id;
    // A channel that has gone since the menu opened changes nothing.
    if (const auto* channelId = channelIds.keyFor(id))
    {
        const auto channels = processorRef.getClient().getChannels();
        if (std::any_of(channels.begin(), channels.end(),
                        [&](const auto& c) { return c.id == *channelId; }))
            processorRef.setSelectedChannelId(fromUtf8(*channelId));
    }
    refreshChannelList();
}

void TessarinOmbrantEditor::transmitClicked()
{
    processorRef.setTransmitEnabled(transmitButton.getToggleState());
    transmitButton.repaint();
    refreshStatus();
    repaint();
}

void TessarinOmbrantEditor::refreshClicked()
{
    // Also retries a lost host at once instead of at its next scheduled attempt.
    processorRef.getClient().startBrowsing();
    refreshHostList();
    refreshStatus();
}

//==============================================================================
void TessarinOmbrantEditor::paint(juce::Graphics& g)
{
    const float w = (float)std::max(getWidth() - 1, 0);
    const float h = (float)std::max(getHeight() - 1, 0);
    const juce::Rectangle<float> card(0.5f, 0.5f, w, h);
    const float right = w + 0.5f;
    const float bottom = h + 0.5f;

    juce::Path cardPath;
    cardPath.addRoundedRectangle(card, 12.0f);
    g.reduceClipRegion(cardPath); // the corners outside the card stay transparent

    g.setGradientFill(juce::ColourGradient(kPanel.brighter(0.07f), 0.0f, 0.0f, kPanel.darker(0.14f),
                                           0.0f, h, false));
    g.fillPath(cardPath);

    g.setGradientFill(juce::ColourGradient(kBlue.withAlpha(juce::uint8(0x1c)), 0.5f, 0.5f,
                                           juce::Colours::transparentBlack, 0.9f * right,
                                           0.6f * bottom, false));
    g.fillPath(cardPath);

    const float shade = 0.28f * h;
    g.setGradientFill(juce::ColourGradient(juce::Colours::transparentBlack, 0.0f, bottom - shade,
                                           juce::Colours::black.withAlpha(juce::uint8(0x38)), 0.0f,
                                           bottom, false));
    g.fillRect(juce::Rectangle<float>(0.5f, bottom - shade, w, shade));

    g.setColour(juce::Colours::white.withAlpha(juce::uint8(0x1a)));
    g.drawRoundedRectangle(1.0f, 1.0f, std::max(w - 1.0f, 0.0f), std::max(h - 1.0f, 0.0f), 12.0f,
                           1.2f);

    g.setColour(juce::Colours::black.withAlpha(juce::uint8(0x52)));
    g.drawRoundedRectangle(2.0f, 2.0f, std::max(w - 3.0f, 0.0f), std::max(h - 3.0f, 0.0f), 11.0f,
                           1.0f);

    g.setColour(kBlueSoft.withAlpha(juce::uint8(0x80)));
    g.drawRoundedRectangle(card, 12.0f, 1.0f);

    paintStatusLight(g);
}

void TessarinOmbrantEditor::paintStatusLight(juce::Graphics& g)
{
    // The client's lock is only taken while Transmit is on, and released before drawing.
    const bool active = processorRef.isTransmitEnabled() && processorRef.getClient().isConnected();

    float glow = 0.0f;
    if (active)
    {
        const float level = processorRef.getInputLevel() * 2.8f;
        glow = level > 0.0f ? std::sqrt(std::min(level, 1.0f)) : 0.0f; // NaN counts as silence
    }

    const auto halo =
        active ? kGood.withAlpha(0.18f + 0.42f * glow) : kBlueSoft.withAlpha(juce::uint8(0x59));
    const float growth = active ? 2.5f + 10.0f * glow : 0.0f;
    const float dot = 14.0f + 5.0f * glow;
    const auto dotColour = active ? kGood : kMuted.withAlpha(juce::uint8(0x8c));

    const float width = (float)getWidth();
    g.setColour(halo);
    g.fillEllipse(width - 70.0f - growth, 46.0f - growth, 14.0f + 2.0f * growth,
                  14.0f + 2.0f * growth);

    g.setColour(dotColour);
    g.fillEllipse(width - 63.0f - dot * 0.5f, 53.0f - dot * 0.5f, dot, dot);
}

void TessarinOmbrantEditor::paintOverChildren(juce::Graphics& g)
{
    if (!logoImage.isValid())
        return;

    const juce::Graphics::ScopedSaveState saved(g);
    juce::Path square;
    square.addRoundedRectangle(26.0f, 24.0f, 56.0f, 56.0f, 12.0f);
    g.reduceClipRegion(square);
    g.setImageResamplingQuality(juce::Graphics::highResamplingQuality);

    // Never enlarged; a smaller or non-square logo stays centred at its own proportions.
    const float iw = (float)logoImage.getWidth();
    const float ih = (float)logoImage.getHeight();
    const float scale = std::min({1.0f, 56.0f / iw, 56.0f / ih});
    g.drawImageTransformed(
        logoImage, juce::AffineTransform::scale(scale).translated(
                       26.0f + (56.0f - iw * scale) * 0.5f, 24.0f + (56.0f - ih * scale) * 0.5f));
}
} // namespace tessarin::ombrant
