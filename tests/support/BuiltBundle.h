#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <memory>

namespace tessarin::ombrant
{

// The bundle built with the tests, for tests that host it as a DAW does. Sources that include
// this are built only with the plug-in target.
inline juce::File builtBundle()
{
    // <bundle>.vst3/Contents/<arch>/<name>.so
    return juce::File(OMBRANT_VST3_BINARY)
        .getParentDirectory()
        .getParentDirectory()
        .getParentDirectory();
}

// The built bundle's one plug-in, through the framework's VST3 hosting; null with `error` set
// when it cannot be loaded.
inline std::unique_ptr<juce::AudioPluginInstance> hostBuiltBundle(double rate, int block,
                                                                  juce::String& error)
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile(found, builtBundle().getFullPathName());
    if (found.size() != 1)
    {
        error = "expected one plug-in in " + builtBundle().getFullPathName() + ", found " +
                juce::String(found.size());
        return nullptr;
    }
    return format.createInstanceFromDescription(*found[0], rate, block, error);
}
} // namespace tessarin::ombrant
