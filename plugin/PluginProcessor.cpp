#include "plugin/PluginProcessor.h"

#include "editor/PluginEditor.h"
#include "plugin/CaptureMath.h"
#include "plugin/StateBlock.h"

#include <cmath>

namespace capture = tessarin::ombrant::capture;

namespace
{
constexpr size_t minimumPendingCapacity = 3840; // four 960-sample frames
constexpr int frameSamples = capture::frameSamples;
} // namespace

TessarinOmbrantProcessor::TessarinOmbrantProcessor() : TessarinOmbrantProcessor(nullptr) {}

TessarinOmbrantProcessor::TessarinOmbrantProcessor(DnsSdApi& dnsSd)
    : TessarinOmbrantProcessor(&dnsSd)
{
}

TessarinOmbrantProcessor::TessarinOmbrantProcessor(DnsSdApi* dnsSd)
    : juce::AudioProcessor(BusesProperties()
                               .withInput("Input", juce::AudioChannelSet::stereo(), true)
                               .withOutput("Output", juce::AudioChannelSet::stereo(), true)),
      client(dnsSd), encoder(std::make_unique<OpusStreamEncoder>())
{
    // A processor without a codec still passes audio; it just never produces a packet.
    encoder->prepare(48000, 1);
    allocateScratch(currentSampleRate, 1024);
    client.startBrowsing();
}

TessarinOmbrantProcessor::~TessarinOmbrantProcessor()
{
    client.disconnect();
    encoder.reset();
    // The remaining members go in reverse order; the client last, which joins its thread.
}

const juce::String TessarinOmbrantProcessor::getName() const
{
    return "Tessarin Ombrant";
}

void TessarinOmbrantProcessor::prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock)
{
    currentSampleRate = sampleRate > 0.0 ? sampleRate : 48000.0; // NaN fails the test too
    allocateScratch(currentSampleRate, maximumExpectedSamplesPerBlock);
}

void TessarinOmbrantProcessor::allocateScratch(double sampleRate, int maximumBlock)
{
    scratchBlock = juce::jlimit(1, 1 << 16, maximumBlock);
    monoScratch.assign((size_t)scratchBlock, 0.0f);
    frameScratch.assign((size_t)frameSamples, 0.0f);
    packetScratch.assign((size_t)OpusStreamEncoder::maxPacketBytes, 0);

    // Every complete frame is cut in the block that completes it, so the backlog never holds
    // more than one frame short of full plus the largest block's output.
    const size_t needed =
        std::max(minimumPendingCapacity,
                 capture::resampledCount(scratchBlock, sampleRate / capture::codecRate) +
                     (size_t)frameSamples);
    std::vector<float> fresh;
    fresh.reserve(needed);

    const juce::SpinLock::ScopedLockType lock(pendingLock);
    pendingSamples.clear();
    if (pendingSamples.capacity() < needed)
        pendingSamples.swap(fresh);
}

void TessarinOmbrantProcessor::releaseResources()
{
    const juce::SpinLock::ScopedLockType lock(pendingLock);
    pendingSamples.clear();
}

void TessarinOmbrantProcessor::processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    // The track passes through untouched: the buffer is only ever read.
    const juce::ScopedNoDenormals noDenormals;
    const int total = buffer.getNumSamples();
    if (!transmitEnabled.load() || !client.isConnected() || total < 1 ||
        buffer.getNumChannels() < 1)
    {
        decayLevel();
        return;
    }

    // A block longer than announced is taken in slices rather than by growing the scratch.
    for (int start = 0; start < total; start += scratchBlock)
        captureSlice(buffer, start, std::min(scratchBlock, total - start));
}

void TessarinOmbrantProcessor::decayLevel()
{
    inputLevel.store(capture::idleLevel(inputLevel.load(std::memory_order_relaxed)),
                     std::memory_order_relaxed);
}

void TessarinOmbrantProcessor::captureSlice(const juce::AudioBuffer<float>& buffer, int start,
                                            int numSamples)
{
    float* mono = monoScratch.data();
    capture::mixToMono(buffer.getReadPointer(0, start),
                       buffer.getNumChannels() > 1 ? buffer.getReadPointer(1, start) : nullptr,
                       numSamples, mono);
    const float peak = capture::peakOf(mono, numSamples);
    inputLevel.store(capture::activeLevel(inputLevel.load(std::memory_order_relaxed), peak),
                     std::memory_order_relaxed);

    {
        const juce::SpinLock::ScopedLockType lock(pendingLock);
        // Never beyond the reserved capacity: a sample dropped beats an allocation here.
        capture::appendResampled(mono, numSamples, currentSampleRate / capture::codecRate,
                                 pendingSamples);
    }

    for (;;)
    {
        {
            const juce::SpinLock::ScopedLockType lock(pendingLock);
            if (pendingSamples.size() < (size_t)frameSamples)
                break;
            std::copy(pendingSamples.begin(), pendingSamples.begin() + frameSamples,
                      frameScratch.begin());
            pendingSamples.erase(pendingSamples.begin(), pendingSamples.begin() + frameSamples);
        }
        encodeAndQueue();
    }
}

void TessarinOmbrantProcessor::encodeAndQueue()
{
    if (encoder == nullptr || !encoder->isReady())
        return;
    const int n = encoder->encodeFrameInto(frameScratch.data(), frameSamples, packetScratch.data());
    if (n <= 0)
        return;
    // A frame the ring cannot take is lost, and leaves a gap in the sequence the host can see.
    client.queueAudioFrame(nextSequence++, packetScratch.data(), (std::size_t)n);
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
    setSelectedHostName(state->host);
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

void TessarinOmbrantProcessor::setSelectedHostName(const juce::String& hostName)
{
    {
        const juce::SpinLock::ScopedLockType lock(stateLock);
        selectedHostName = hostName;
    }
    const std::string name = hostName.toStdString();
    for (const auto& host : client.getHosts())
    {
        if (host.name == name)
        {
            client.connectToHost(host);
            return;
        }
    }
    // Not listed (yet): the client connects as soon as discovery announces it.
    client.setSavedHostName(name);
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
