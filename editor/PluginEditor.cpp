#include "editor/PluginEditor.h"

#include "plugin/PluginProcessor.h"

TessarinOmbrantEditor::TessarinOmbrantEditor(TessarinOmbrantProcessor& processor)
    : juce::AudioProcessorEditor(processor), ombrantProcessor(processor)
{
    setSize(480, 292);
}

TessarinOmbrantEditor::~TessarinOmbrantEditor() = default;

void TessarinOmbrantEditor::paint(juce::Graphics& g)
{
    g.fillAll(juce::Colour(0xff10141c));
}
