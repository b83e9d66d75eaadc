#pragma once

#include "editor/OmbrantLookAndFeel.h"
#include "link/OmbrantProtocol.h"

#include <juce_audio_processors/juce_audio_processors.h>

class TessarinOmbrantProcessor;

// The plug-in window: a fixed 480 x 292 card with the host and channel pickers, the Transmit
// and Refresh buttons and a live status light. It keeps no state of its own: every refresh
// rebuilds the controls from the processor and its client, which outlive the window.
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
    void refreshStatus();
    void refreshHostList();
    void refreshChannelList();
    void syncChannelColours();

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

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(TessarinOmbrantEditor)
};
