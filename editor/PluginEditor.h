#pragma once

#include "editor/OmbrantLookAndFeel.h"
#include "editor/StableItemIds.h"
#include "link/OmbrantProtocol.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace tessarin::ombrant
{

class TessarinOmbrantProcessor;

// The plug-in window: a fixed 480 x 292 card with the host and channel pickers, the Transmit
// and Refresh buttons and a live status light. It keeps no copy of the lists: a refresh rebuilds
// a box from the processor and its client, which outlive the window, and the timer does so only
// when the list or the saved choice changed.
class TessarinOmbrantEditor : public juce::AudioProcessorEditor, public juce::Timer
{
public:
    explicit TessarinOmbrantEditor(TessarinOmbrantProcessor& owner);
    ~TessarinOmbrantEditor() override;

    void paint(juce::Graphics& g) override;
    void paintOverChildren(juce::Graphics& g) override;
    void resized() override;
    void timerCallback() override;

    static constexpr int editorWidth = 480;
    static constexpr int editorHeight = 292;

    // A channel's combo-box item text, also the key of its colour in the look and feel.
    static juce::String channelItemText(const tessarin::ombrant::ChannelInfo& channel);
    // A channel's opaque colour from its float components, clamped to 0..1.
    static juce::Colour channelColour(const tessarin::ombrant::ChannelInfo& channel);

private:
    // What a box was last rebuilt from, to tell whether it must be rebuilt again.
    struct Shown
    {
        std::uint64_t version = ~std::uint64_t{0};
        juce::String saved;
        int selectedId = 0;
    };

    void refreshStatus();
    void refreshHostList();
    void refreshChannelList();
    void syncChannelColours();
    // The user picked an item whose change callback has not run yet.
    static bool choicePending(const juce::ComboBox& box, const Shown& shown);

    void hostChosen();
    void channelChosen();
    void transmitClicked();
    void refreshClicked();

    void paintStatusLight(juce::Graphics& g);
    static void styleSectionLabel(juce::Label& label, const juce::String& text);

    TessarinOmbrantProcessor& processorRef;
    OmbrantLookAndFeel lookAndFeel; // declared before the controls so that it outlives them
    juce::Image logoImage;
    juce::Label titleLabel;
    juce::Label versionLabel;
    juce::Label hostLabel;
    juce::Label channelLabel;
    juce::ComboBox hostBox;
    juce::ComboBox channelBox;
    juce::TextButton transmitButton{"Transmit"};
    juce::TextButton refreshButton{"Refresh"};
    StableItemIds hostIds, channelIds;
    Shown shownHosts, shownChannels;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(TessarinOmbrantEditor)
};
} // namespace tessarin::ombrant
