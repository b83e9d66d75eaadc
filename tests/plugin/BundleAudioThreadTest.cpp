// The built bundle as a DAW drives it: its VST3 component created from the factory and called
// through the raw VST3 interfaces, so JUCE's wrapper code runs on the audio thread too. It streams
// to a host announced over the real DNS-SD daemon while this thread counts what it calls.
#include "plugin/PluginProcessor.h"
#include "support/AudioThreadCalls.h"
#include "support/MessagePump.h"
#include "support/ScriptedHost.h"

#include <gtest/gtest.h>

#include <pluginterfaces/base/ibstream.h>
#include <pluginterfaces/base/ipluginbase.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>

#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

using namespace Steinberg;
using tessarin::ombrant::FrameType;

namespace
{
// Identifiers written out here, so the test needs none of the SDK's compiled sources.
const TUID componentCid = INLINE_UID(0xABCDEF01, 0x9182FAEB, 0x5473726E, 0x54736F6D);
const TUID componentIid = INLINE_UID(0xE831FF31, 0xF2D54301, 0x928EBBEE, 0x25697802);
const TUID processorIid = INLINE_UID(0x42043F99, 0xB7DA453C, 0xA569E79D, 0x9AAEC33D);
const TUID streamIid = INLINE_UID(0xC3BF6EA2, 0x30994752, 0x9B6BF990, 0x1EE33E9B);
const TUID unknownIid = INLINE_UID(0x00000000, 0x00000000, 0xC0000000, 0x00000046);

// A host-side stream over a block of bytes, for setState. VST3 interfaces are released, never
// deleted through a base pointer, so they declare no virtual destructor.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class BlockStream final : public IBStream
{
public:
    explicit BlockStream(const juce::MemoryBlock& block) : bytes(block) {}

    tresult PLUGIN_API queryInterface(const TUID wanted, void** obj) override
    {
        if (std::memcmp(wanted, streamIid, sizeof(TUID)) == 0 ||
            std::memcmp(wanted, unknownIid, sizeof(TUID)) == 0)
        {
            addRef();
            *obj = this;
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }
    uint32 PLUGIN_API addRef() override { return ++references; }
    uint32 PLUGIN_API release() override { return --references; } // lives on the stack

    tresult PLUGIN_API read(void* buffer, int32 count, int32* done) override
    {
        const auto n = (int32)std::min<size_t>((size_t)std::max(count, 0), bytes.getSize() - at);
        std::memcpy(buffer, static_cast<const char*>(bytes.getData()) + at, (size_t)n);
        at += (size_t)n;
        if (done != nullptr)
            *done = n;
        return kResultOk;
    }
    tresult PLUGIN_API write(void*, int32, int32*) override { return kNotImplemented; }
    tresult PLUGIN_API seek(int64 position, int32 mode, int64* result) override
    {
        const int64 base = mode == kIBSeekSet   ? 0
                           : mode == kIBSeekCur ? (int64)at
                                                : (int64)bytes.getSize();
        at = (size_t)juce::jlimit<int64>(0, (int64)bytes.getSize(), base + position);
        if (result != nullptr)
            *result = (int64)at;
        return kResultOk;
    }
    tresult PLUGIN_API tell(int64* position) override
    {
        *position = (int64)at;
        return kResultOk;
    }

private:
    juce::MemoryBlock bytes;
    size_t at = 0;
    uint32 references = 1;
};
#pragma GCC diagnostic pop
} // namespace

TEST(BundleAudioThread, StreamingLocksOnlyTheCallbackLockAndNeitherAllocatesNorBlocks)
{
    ScriptedHost host;
    const auto name = "ombrant-audio-thread-" + std::to_string(::getpid());
    ASSERT_TRUE(host.registerService(name)) << "no DNS-SD daemon (scripts/dnssd-up.sh)";

    void* module = dlopen(OMBRANT_VST3_BINARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    auto entry = reinterpret_cast<bool (*)(void*)>(dlsym(module, "ModuleEntry"));
    auto exit = reinterpret_cast<bool (*)()>(dlsym(module, "ModuleExit"));
    auto getFactory = reinterpret_cast<IPluginFactory* (*)()>(dlsym(module, "GetPluginFactory"));
    ASSERT_TRUE(entry != nullptr && exit != nullptr && getFactory != nullptr);
    ASSERT_TRUE(entry(module));
    IPluginFactory* factory = getFactory();
    ASSERT_NE(factory, nullptr);

    Vst::IComponent* component = nullptr;
    ASSERT_EQ(
        factory->createInstance(componentCid, componentIid, reinterpret_cast<void**>(&component)),
        kResultOk);
    ASSERT_EQ(component->initialize(nullptr), kResultOk);
    Vst::IAudioProcessor* processor = nullptr;
    ASSERT_EQ(component->queryInterface(processorIid, reinterpret_cast<void**>(&processor)),
              kResultOk);

    // The project names the host, a channel and Transmit on, as a DAW restores it.
    BlockStream state(TessarinOmbrantProcessor::makeStateBlock(name, "stage", true));
    ASSERT_EQ(component->setState(&state), kResultOk);

    // 44.1 kHz, so the rate converter runs on the audio thread too.
    constexpr int rate = 44100, block = 441;
    Vst::ProcessSetup setup{Vst::kRealtime, Vst::kSample32, block, (double)rate};
    ASSERT_EQ(processor->setupProcessing(setup), kResultOk);
    ASSERT_EQ(component->setActive(true), kResultOk);
    processor->setProcessing(true);
    ASSERT_TRUE(host.accept(10000)) << "the plug-in never connected";
    ASSERT_TRUE(host.nextFrameOf(FrameType::Hello));
    // Give the link a moment to report itself up before the counted stretch.
    juce::Thread::sleep(300);

    std::vector<float> left(block), right(block), outLeft(block), outRight(block);
    std::array<float*, 2> inputs{left.data(), right.data()};
    std::array<float*, 2> outputs{outLeft.data(), outRight.data()};
    Vst::AudioBusBuffers in, out;
    in.numChannels = out.numChannels = 2;
    in.channelBuffers32 = inputs.data();
    out.channelBuffers32 = outputs.data();
    Vst::ProcessData data;
    data.processMode = Vst::kRealtime;
    data.symbolicSampleSize = Vst::kSample32;
    data.numSamples = block;
    data.numInputs = data.numOutputs = 1;
    data.inputs = &in;
    data.outputs = &out;

    // 8 s of a tone in real time on a thread of its own, as a DAW's audio callback.
    constexpr int blocks = 8 * rate / block;
    AudioThreadCalls::Counts counts;
    int processed = 0;
    std::thread audio(
        [&]
        {
            double phase = 0.0;
            auto next = std::chrono::steady_clock::now();
            AudioThreadCalls calls;
            for (int b = 0; b < blocks; ++b)
            {
                for (int i = 0; i < block; ++i, phase += 2.0 * 3.14159265358979 * 440.0 / rate)
                    left[(size_t)i] = right[(size_t)i] = 0.3f * (float)std::sin(phase);
                const auto before = calls.counts();
                processed += processor->process(data) == kResultOk ? 1 : 0;
                const auto after = calls.counts();
                counts.allocations += after.allocations - before.allocations;
                counts.mutexLocks += after.mutexLocks - before.mutexLocks;
                counts.writes += after.writes - before.writes;
                counts.blocking += after.blocking - before.blocking;
                next += std::chrono::microseconds(1000000 * block / rate);
                // Outside the counted calls: the pacing is the test's, not the plug-in's.
                std::this_thread::sleep_until(next);
            }
        });
    audio.join();

    std::size_t audioFrames = 0;
    while (host.nextFrameOf(FrameType::Audio, 500))
        ++audioFrames;

    processor->setProcessing(false);
    component->setActive(false);
    processor->release();
    component->terminate();
    component->release();
    factory->release();
    exit();
    dlclose(module);

    EXPECT_EQ(processed, blocks);
    EXPECT_EQ(counts.allocations, 0u);
    // JUCE's wrapper takes the processor's callback lock once per block, by design.
    EXPECT_EQ(counts.mutexLocks, (std::uint64_t)blocks);
    EXPECT_EQ(counts.blocking, 0u);
    // One wake of the worker per encoded frame: 8 s at 50 frames a second.
    EXPECT_GE(counts.writes, 399u);
    EXPECT_LE(counts.writes, 401u);
    EXPECT_GE(audioFrames, 390u) << "the stream did not reach the host";
    std::printf("audio thread over %d blocks: %llu allocations, %llu mutex locks, %llu writes, "
                "%llu blocking calls; %zu frames received\n",
                blocks, (unsigned long long)counts.allocations,
                (unsigned long long)counts.mutexLocks, (unsigned long long)counts.writes,
                (unsigned long long)counts.blocking, audioFrames);
}
