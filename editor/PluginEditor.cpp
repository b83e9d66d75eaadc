#include "editor/PluginEditor.h"

#include "link/FrameCodec.h"

#include "plugin/PluginProcessor.h"

#include <OmbrantBinaryData.h>

#include <algorithm>
#include <cmath>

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
        syncChannelColours();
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
    // No change detection: the lists are small and rebuilding them is the simplest way to
    // stay in step with a client that may change them at any moment.
    refreshStatus();
    refreshChannelList();
    refreshHostList();
    syncChannelColours();

    const auto bounds = getLocalBounds();
    repaint(juce::Rectangle<int>(getWidth() - 96, 28, 72, 60).getIntersection(bounds));
    repaint(channelBox.getBounds().expanded(2).getIntersection(bounds));
}

void TessarinOmbrantEditor::refreshStatus()
{
    versionLabel.setText("Version 1.0", juce::dontSendNotification);

    const bool transmit = processorRef.isTransmitEnabled();
    if (transmit != transmitButton.getToggleState())
        transmitButton.setToggleState(transmit, juce::dontSendNotification);
}

void TessarinOmbrantEditor::refreshHostList()
{
    const auto saved = processorRef.getSelectedHostName().toStdString();
    const int previousId = hostBox.getSelectedId();
    hostBox.clear(juce::dontSendNotification);

    const auto hosts = processorRef.getClient().getHosts();
    int match = 0;
    for (size_t i = 0; i < hosts.size(); ++i)
    {
        const int id = (int)i + 1;
        if (!hosts[i].name.empty())
            hostBox.addItem(fromUtf8(hosts[i].name), id);
        if (hosts[i].name == saved)
            match = id; // the last of equal names wins
    }

    if (match > 0)
        hostBox.setSelectedId(match, juce::dontSendNotification);
    else if (previousId >= 1 && previousId <= hostBox.getNumItems())
        hostBox.setSelectedId(previousId, juce::dontSendNotification);
}

void TessarinOmbrantEditor::refreshChannelList()
{
    const auto saved = processorRef.getSelectedChannelId().toStdString();
    channelBox.clear(juce::dontSendNotification);

    const auto channels = processorRef.getClient().getChannels();
    int match = 0;
    for (size_t i = 0; i < channels.size(); ++i)
    {
        const int id = (int)i + 1;
        const auto text = channelItemText(channels[i]);
        if (text.isNotEmpty())
            channelBox.addItem(text, id);
        if (channels[i].id == saved)
            match = id;
    }

    if (match > 0)
        channelBox.setSelectedId(match, juce::dontSendNotification);

    syncChannelColours();
    channelBox.repaint();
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
    processorRef.setSelectedHostName(hostBox.getText());
}

void TessarinOmbrantEditor::channelChosen()
{
    const int id = channelBox.getSelectedId();
    const auto channels = processorRef.getClient().getChannels();
    // The list may have shrunk since the menu opened: then no channel is chosen.
    if (id < 1 || id > (int)channels.size())
        processorRef.setSelectedChannelId({});
    else
        processorRef.setSelectedChannelId(fromUtf8(channels[(size_t)id - 1].id));

    syncChannelColours();
    channelBox.repaint();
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
    auto& client = processorRef.getClient();
    client.startBrowsing();

    // A dropped link is never re-established by the client, and picking the already selected
    // host again reports no change; so Refresh also reconnects to the saved host.
    if (!client.isConnected())
    {
        const auto saved = processorRef.getSelectedHostName();
        const auto name = saved.toStdString();
        const auto hosts = client.getHosts();
        if (std::any_of(hosts.begin(), hosts.end(), [&](const auto& h) { return h.name == name; }))
            processorRef.setSelectedHostName(saved);
    }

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
