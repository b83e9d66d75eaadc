#include "plugin/PluginProcessor.h"

#include "editor/PluginEditor.h"

#include <cmath>

namespace
{
constexpr size_t minimumPendingCapacity = 3840; // four 960-sample frames
}

TessarinOmbrantProcessor::TessarinOmbrantProcessor()
    : juce::AudioProcessor(BusesProperties()
                               .withInput("Input", juce::AudioChannelSet::stereo(), true)
                               .withOutput("Output", juce::AudioChannelSet::stereo(), true)),
      encoder(std::make_unique<OpusStreamEncoder>())
{
    // A processor without a codec still passes audio; it just never produces a packet.
    encoder->prepare(48000, 1);
    client.startBrowsing();
}

TessarinOmbrantProcessor::~TessarinOmbrantProcessor()
{
    client.disconnect();
    encoder.reset();
    // The remaining members go in reverse order; the client last, which joins its thread.
}

const juce::String TessarinOmbrantProcessor::getName() const { return "Tessarin Ombrant"; }

void TessarinOmbrantProcessor::prepareToPlay(double sampleRate, int)
{
    currentSampleRate = sampleRate > 0.0 ? sampleRate : 48000.0; // NaN fails the test too

    const juce::SpinLock::ScopedLockType lock(pendingLock);
    pendingSamples.clear();
    if (pendingSamples.capacity() < minimumPendingCapacity)
    {
        std::vector<float> fresh;
        fresh.reserve(minimumPendingCapacity);
        pendingSamples.swap(fresh);
    }
}

void TessarinOmbrantProcessor::releaseResources()
{
    const juce::SpinLock::ScopedLockType lock(pendingLock);
    pendingSamples.clear();
}

void TessarinOmbrantProcessor::processBlock(juce::AudioBuffer<float>&, juce::MidiBuffer&)
{
    const juce::ScopedNoDenormals noDenormals;
    // The track passes through untouched.
}

double TessarinOmbrantProcessor::getTailLengthSeconds() const { return 0.0; }
bool TessarinOmbrantProcessor::acceptsMidi() const { return false; }
bool TessarinOmbrantProcessor::producesMidi() const { return false; }
bool TessarinOmbrantProcessor::isMidiEffect() const { return false; }

juce::AudioProcessorEditor* TessarinOmbrantProcessor::createEditor()
{
    return new TessarinOmbrantEditor(*this);
}

bool TessarinOmbrantProcessor::hasEditor() const { return true; }
int TessarinOmbrantProcessor::getNumPrograms() { return 1; }
int TessarinOmbrantProcessor::getCurrentProgram() { return 0; }
void TessarinOmbrantProcessor::setCurrentProgram(int) {}

// Hosts' validators refuse a program without a name.
const juce::String TessarinOmbrantProcessor::getProgramName(int) { return "Default"; }

void TessarinOmbrantProcessor::changeProgramName(int, const juce::String&) {}

void TessarinOmbrantProcessor::getStateInformation(juce::MemoryBlock&) {}

void TessarinOmbrantProcessor::setStateInformation(const void*, int) {}

bool TessarinOmbrantProcessor::isBusesLayoutSupported(const BusesLayout& layouts) const
{
    const auto out = layouts.getMainOutputChannelSet();
    const auto in = layouts.getMainInputChannelSet();
    if (out != juce::AudioChannelSet::mono() && out != juce::AudioChannelSet::stereo())
        return false;
    return in == out;
}

void TessarinOmbrantProcessor::setSelectedHostName(const juce::String& hostName)
{
    const juce::SpinLock::ScopedLockType lock(stateLock);
    selectedHostName = hostName;
}

void TessarinOmbrantProcessor::setSelectedChannelId(const juce::String& channelId)
{
    const juce::SpinLock::ScopedLockType lock(stateLock);
    selectedChannelId = channelId;
}

juce::String TessarinOmbrantProcessor::getSelectedHostName() const
{
    const juce::SpinLock::ScopedLockType lock(stateLock);
    return selectedHostName;
}

juce::String TessarinOmbrantProcessor::getSelectedChannelId() const
{
    const juce::SpinLock::ScopedLockType lock(stateLock);
    return selectedChannelId;
}

bool TessarinOmbrantProcessor::isTransmitEnabled() const { return transmitEnabled.load(); }
void TessarinOmbrantProcessor::setTransmitEnabled(bool enabled) { transmitEnabled.store(enabled); }

float TessarinOmbrantProcessor::getInputLevel() const
{
    return inputLevel.load(std::memory_order_relaxed);
}

OmbrantClient& TessarinOmbrantProcessor::getClient() { return client; }

size_t TessarinOmbrantProcessor::getPendingCapacity() const
{
    const juce::SpinLock::ScopedLockType lock(pendingLock);
    return pendingSamples.capacity();
}

size_t TessarinOmbrantProcessor::getPendingSize() const
{
    const juce::SpinLock::ScopedLockType lock(pendingLock);
    return pendingSamples.size();
}

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new TessarinOmbrantProcessor();
}
