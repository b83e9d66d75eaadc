#pragma once

#include "link/OmbrantClient.h"
#include "plugin/CapturePipeline.h"
#include "plugin/FrameSink.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <optional>

namespace tessarin::ombrant
{

// The plug-in's audio processor: a tap that passes the track through unchanged and,
// while Transmit is on, the link is up and the DAW plays in real time (not while it renders
// offline), streams it to the chosen intercom host. The capture path is the pipeline's; the
// processor only hands it blocks and its frames to the client.
class TessarinOmbrantProcessor : public juce::AudioProcessor, private tessarin::ombrant::FrameSink
{
public:
    TessarinOmbrantProcessor();
    // Tests give the client a scripted DNS-SD.
    explicit TessarinOmbrantProcessor(DnsSdApi& dnsSd);
    ~TessarinOmbrantProcessor() override;

    const juce::String getName() const override;
    void prepareToPlay(double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    bool isMidiEffect() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram(int index) override;
    const juce::String getProgramName(int index) override;
    void changeProgramName(int index, const juce::String& newName) override;
    void getStateInformation(juce::MemoryBlock& destData) override;
    void setStateInformation(const void* data, int sizeInBytes) override;
    bool isBusesLayoutSupported(const BusesLayout& layouts) const override;

    void setSelectedHostName(const juce::String& hostName);
    void setSelectedChannelId(const juce::String& channelId);
    juce::String getSelectedHostName() const;
    juce::String getSelectedChannelId() const;
    bool isTransmitEnabled() const;
    void setTransmitEnabled(bool enabled);
    float getInputLevel() const;
    OmbrantClient& getClient();

    // The state block a DAW stores with the project.
    static juce::MemoryBlock makeStateBlock(const juce::String& host, const juce::String& channel,
                                            bool transmit);

    // For tests and tools: the sample rate in use, and the capture path (backlog, sequence).
    double getCurrentSampleRate() const noexcept { return currentSampleRate; }
    const tessarin::ombrant::CapturePipeline& getCapturePipeline() const noexcept
    {
        return capturePipeline;
    }

private:
    // The listed host whose name reads as `name`, if any.
    std::optional<DiscoveredHost> listedHostNamed(const juce::String& name);

    explicit TessarinOmbrantProcessor(DnsSdApi* dnsSd); // null: the platform's DNS-SD

    void frameReady(std::uint32_t sequence, const std::uint8_t* packet,
                    std::size_t size) noexcept override;
    void decayLevel();

    OmbrantClient client;
    juce::String selectedHostName;
    juce::String selectedChannelId;
    mutable juce::SpinLock stateLock;
    std::atomic<bool> transmitEnabled{false};
    std::atomic<float> inputLevel{0.0f};
    double currentSampleRate = 48000.0;
    tessarin::ombrant::CapturePipeline capturePipeline;
    // Audio thread only: a non-realtime block came since the pipeline last captured.
    bool offlineSinceLastCapture = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(TessarinOmbrantProcessor)
};
} // namespace tessarin::ombrant
