#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

class TessarinOmbrantProcessor;

// The plug-in window.
class TessarinOmbrantEditor : public juce::AudioProcessorEditor
{
public:
    explicit TessarinOmbrantEditor(TessarinOmbrantProcessor& processor);
    ~TessarinOmbrantEditor() override;

    void paint(juce::Graphics& g) override;

private:
    TessarinOmbrantProcessor& ombrantProcessor;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(TessarinOmbrantEditor)
};
