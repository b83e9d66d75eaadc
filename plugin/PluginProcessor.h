#pragma once

#include "link/OmbrantClient.h"
#include "plugin/OpusStreamEncoder.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <memory>
#include <vector>

// The plug-in's audio processor: a tap that passes the track through unchanged and,
// while Transmit is on and the link is up, streams it to the chosen intercom host.
class TessarinOmbrantProcessor : public juce::AudioProcessor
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

    // For tests: the sample rate in use and the pending backlog's capacity and size.
    double getCurrentSampleRate() const noexcept { return currentSampleRate; }
    size_t getPendingCapacity() const;
    size_t getPendingSize() const;

private:
    friend struct TessarinOmbrantProcessorProbe; // tests set the sequence counter through it

    explicit TessarinOmbrantProcessor(DnsSdApi* dnsSd); // null: the platform's DNS-SD

    void allocateScratch(double sampleRate, int maximumBlock);
    void captureSlice(const juce::AudioBuffer<float>& buffer, int start, int numSamples);
    void encodeAndQueue();
    void decayLevel();

    OmbrantClient client;
    juce::String selectedHostName;
    juce::String selectedChannelId;
    mutable juce::SpinLock stateLock;
    std::atomic<bool> transmitEnabled{false};
    std::atomic<float> inputLevel{0.0f};
    double currentSampleRate = 48000.0;
    mutable juce::SpinLock pendingLock;
    std::vector<float> pendingSamples;
    std::uint32_t nextSequence = 0;
    std::unique_ptr<OpusStreamEncoder> encoder;

    // Audio-thread scratch, sized in prepareToPlay so processBlock never allocates.
    int scratchBlock = 0;
    std::vector<float> monoScratch;
    std::vector<float> frameScratch;
    std::vector<unsigned char> packetScratch;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(TessarinOmbrantProcessor)
};
