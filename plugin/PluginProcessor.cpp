#include "plugin/PluginProcessor.h"

#include "link/FrameCodec.h"

#include "editor/PluginEditor.h"
#include "plugin/CaptureMath.h"
#include "plugin/StateBlock.h"

namespace tessarin::ombrant
{

namespace capture = tessarin::ombrant::capture;

TessarinOmbrantProcessor::TessarinOmbrantProcessor() : TessarinOmbrantProcessor(nullptr) {}

TessarinOmbrantProcessor::TessarinOmbrantProcessor(DnsSdApi& dnsSd)
    : TessarinOmbrantProcessor(&dnsSd)
{
}

TessarinOmbrantProcessor::TessarinOmbrantProcessor(DnsSdApi* dnsSd)
    : juce::AudioProcessor(BusesProperties()
                               .withInput("Input", juce::AudioChannelSet::stereo(), true)
                               .withOutput("Output", juce::AudioChannelSet::stereo(), true)),
      client(dnsSd)
{
    client.startBrowsing();
}

TessarinOmbrantProcessor::~TessarinOmbrantProcessor()
{
    client.disconnect();
    // The members go in reverse order; the client last, which joins its thread.
}

const juce::String TessarinOmbrantProcessor::getName() const
{
    return "Tessarin Ombrant";
}

void TessarinOmbrantProcessor::prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock)
{
    currentSampleRate = sampleRate > 0.0 ? sampleRate : 48000.0; // NaN fails the test too
    capturePipeline.prepare(currentSampleRate, maximumExpectedSamplesPerBlock);
}

void TessarinOmbrantProcessor::releaseResources()
{
    capturePipeline.reset();
}

void TessarinOmbrantProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    // The track passes through untouched: the buffer is only ever read.
    const juce::ScopedNoDenormals noDenormals;
    const int total = buffer.getNumSamples();
    // An export or a bounce runs faster than real time: none of it may reach the live intercom.
    if (isNonRealtime())
    {
        offlineSinceLastCapture = true;
        decayLevel();
        return;
    }
    // Idle, the backlog and the converter keep what they hold until streaming resumes.
    if (!transmitEnabled.load() || !client.isConnected() || total < 1 ||
        buffer.getNumChannels() < 1)
    {
        decayLevel();
        return;
    }
    // What waits from before the render does not run on into the live audio after it.
    if (offlineSinceLastCapture)
    {
        capturePipeline.reset();
        offlineSinceLastCapture = false;
    }

    const float peak = capturePipeline.process(
        buffer.getReadPointer(0), buffer.getNumChannels() > 1 ? buffer.getReadPointer(1) : nullptr,
        total, *this);
    inputLevel.store(capture::activeLevel(inputLevel.load(std::memory_order_relaxed), peak),
                     std::memory_order_relaxed);
}

void TessarinOmbrantProcessor::frameReady(std::uint32_t sequence, const std::uint8_t* packet,
                                          std::size_t size) noexcept
{
    // A frame the client drops is lost like an evicted one and leaves a gap the host can see.
    client.queueAudioFrame(sequence, packet, size);
}

void TessarinOmbrantProcessor::decayLevel()
{
    inputLevel.store(capture::idleLevel(inputLevel.load(std::memory_order_relaxed)),
                     std::memory_order_relaxed);
}

double TessarinOmbrantProcessor::getTailLengthSeconds() const
{
    return 0.0;
}
bool TessarinOmbrantProcessor::acceptsMidi() const
{
    return false;
}
bool TessarinOmbrantProcessor::producesMidi() const
{
    return false;
}
bool TessarinOmbrantProcessor::isMidiEffect() const
{
    return false;
}

juce::AudioProcessorEditor* TessarinOmbrantProcessor::createEditor()
{
    return new TessarinOmbrantEditor(*this);
}

bool TessarinOmbrantProcessor::hasEditor() const
{
    return true;
}
int TessarinOmbrantProcessor::getNumPrograms()
{
    return 1;
}
int TessarinOmbrantProcessor::getCurrentProgram()
{
    return 0;
}
void TessarinOmbrantProcessor::setCurrentProgram(int) {}

// Hosts' validators refuse a program without a name.
const juce::String TessarinOmbrantProcessor::getProgramName(int)
{
    return "Default";
}

void TessarinOmbrantProcessor::changeProgramName(int, const juce::String&) {}

juce::MemoryBlock TessarinOmbrantProcessor::makeStateBlock(const juce::String& host,
                                                           const juce::String& channel,
                                                           bool transmit)
{
    return StateBlock{host, channel, transmit}.write();
}

void TessarinOmbrantProcessor::getStateInformation(juce::MemoryBlock& destData)
{
    juce::String host, channel;
    {
        const juce::SpinLock::ScopedLockType lock(stateLock);
        host = selectedHostName;
        channel = selectedChannelId;
    }
    destData = makeStateBlock(host, channel, transmitEnabled.load());
}

void TessarinOmbrantProcessor::setStateInformation(const void* data, int sizeInBytes)
{
    const auto state = StateBlock::read(data, sizeInBytes);
    if (!state)
        return;
    // Recall, unlike a pick in the window, keeps a connection to the same host; another host
    // replaces it at once and is reached once it is announced.
    {
        const juce::SpinLock::ScopedLockType lock(stateLock);
        selectedHostName = state->host;
    }
    const auto listed = listedHostNamed(state->host);
    client.setSavedHostName(listed ? listed->name : state->host.toStdString());
    setSelectedChannelId(state->channel);
    transmitEnabled.store(state->transmit);
}

bool TessarinOmbrantProcessor::isBusesLayoutSupported(const BusesLayout& layouts) const
{
    const auto out = layouts.getMainOutputChannelSet();
    const auto in = layouts.getMainInputChannelSet();
    if (out != juce::AudioChannelSet::mono() && out != juce::AudioChannelSet::stereo())
        return false;
    return in == out;
}

std::optional<DiscoveredHost> TessarinOmbrantProcessor::listedHostNamed(const juce::String& name)
{
    // Names are compared as the window shows them: a host whose announced name is not valid
    // UTF-8 is still found by the text it was picked or saved under, and reached by its own bytes.
    for (const auto& host : client.getHosts())
        if (FrameCodec::decodeText(host.name.data(), host.name.size()) == name)
            return host;
    return std::nullopt;
}

void TessarinOmbrantProcessor::setSelectedHostName(const juce::String& hostName)
{
    {
        const juce::SpinLock::ScopedLockType lock(stateLock);
        selectedHostName = hostName;
    }
    if (const auto host = listedHostNamed(hostName))
        client.connectToHost(*host);
    else
        client.setSavedHostName(hostName.toStdString()); // connected once it is announced
}

void TessarinOmbrantProcessor::setSelectedChannelId(const juce::String& channelId)
{
    {
        const juce::SpinLock::ScopedLockType lock(stateLock);
        selectedChannelId = channelId;
    }
    client.selectChannel(channelId);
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

bool TessarinOmbrantProcessor::isTransmitEnabled() const
{
    return transmitEnabled.load();
}
void TessarinOmbrantProcessor::setTransmitEnabled(bool enabled)
{
    transmitEnabled.store(enabled);
}

float TessarinOmbrantProcessor::getInputLevel() const
{
    return inputLevel.load(std::memory_order_relaxed);
}

OmbrantClient& TessarinOmbrantProcessor::getClient()
{
    return client;
}
} // namespace tessarin::ombrant

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new tessarin::ombrant::TessarinOmbrantProcessor();
}
