#pragma once

// The host's side of a few VST3 calls on a bundle loaded through the framework's hosting: the
// component behind an instance, and a state block handed to it as a DAW restores a project.
#include <juce_audio_processors/juce_audio_processors.h>

#include <pluginterfaces/base/ibstream.h>
#include <pluginterfaces/vst/ivstaudioprocessor.h>
#include <pluginterfaces/vst/ivstcomponent.h>

#include <algorithm>
#include <cstring>

namespace tessarin::ombrant
{

// Identifiers written out here, so the tests need none of the SDK's compiled sources.
namespace vst3ids
{
inline const Steinberg::TUID processor = INLINE_UID(0x42043F99, 0xB7DA453C, 0xA569E79D, 0x9AAEC33D);
inline const Steinberg::TUID stream = INLINE_UID(0xC3BF6EA2, 0x30994752, 0x9B6BF990, 0x1EE33E9B);
inline const Steinberg::TUID unknown = INLINE_UID(0x00000000, 0x00000000, 0xC0000000, 0x00000046);
} // namespace vst3ids

// A host-side stream over a block of bytes, for setState. VST3 interfaces are released, never
// deleted through a base pointer, so they declare no virtual destructor.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class BlockStream final : public Steinberg::IBStream
{
public:
    explicit BlockStream(const juce::MemoryBlock& block) : bytes(block) {}

    Steinberg::tresult PLUGIN_API queryInterface(const Steinberg::TUID wanted, void** obj) override
    {
        if (std::memcmp(wanted, vst3ids::stream, sizeof(Steinberg::TUID)) == 0 ||
            std::memcmp(wanted, vst3ids::unknown, sizeof(Steinberg::TUID)) == 0)
        {
            addRef();
            *obj = this;
            return Steinberg::kResultOk;
        }
        *obj = nullptr;
        return Steinberg::kNoInterface;
    }
    Steinberg::uint32 PLUGIN_API addRef() override { return ++references; }
    Steinberg::uint32 PLUGIN_API release() override { return --references; } // lives on the stack

    Steinberg::tresult PLUGIN_API read(void* buffer, Steinberg::int32 count,
                                       Steinberg::int32* done) override
    {
        const auto n =
            (Steinberg::int32)std::min<size_t>((size_t)std::max(count, 0), bytes.getSize() - at);
        std::memcpy(buffer, static_cast<const char*>(bytes.getData()) + at, (size_t)n);
        at += (size_t)n;
        if (done != nullptr)
            *done = n;
        return Steinberg::kResultOk;
    }
    Steinberg::tresult PLUGIN_API write(void*, Steinberg::int32, Steinberg::int32*) override
    {
        return Steinberg::kNotImplemented;
    }
    Steinberg::tresult PLUGIN_API seek(Steinberg::int64 position, Steinberg::int32 mode,
                                       Steinberg::int64* result) override
    {
        const Steinberg::int64 base = mode == Steinberg::IBStream::kIBSeekSet ? 0
                                      : mode == Steinberg::IBStream::kIBSeekCur
                                          ? (Steinberg::int64)at
                                          : (Steinberg::int64)bytes.getSize();
        at = (size_t)juce::jlimit<Steinberg::int64>(0, (Steinberg::int64)bytes.getSize(),
                                                    base + position);
        if (result != nullptr)
            *result = (Steinberg::int64)at;
        return Steinberg::kResultOk;
    }
    Steinberg::tresult PLUGIN_API tell(Steinberg::int64* position) override
    {
        *position = (Steinberg::int64)at;
        return Steinberg::kResultOk;
    }

private:
    juce::MemoryBlock bytes;
    size_t at = 0;
    Steinberg::uint32 references = 1;
};
#pragma GCC diagnostic pop

// The VST3 component behind a hosted instance, or null.
inline Steinberg::Vst::IComponent* vst3ComponentOf(juce::AudioPluginInstance& instance)
{
    struct Find : juce::ExtensionsVisitor
    {
        void visitVST3Client(const VST3Client& client) override
        {
            component = client.getIComponentPtr();
        }
        Steinberg::Vst::IComponent* component = nullptr;
    } find;
    instance.getExtensions(find);
    return find.component;
}

// The component's raw audio processor, as a DAW calls it, or null; the caller releases it.
inline Steinberg::Vst::IAudioProcessor* vst3ProcessorOf(Steinberg::Vst::IComponent& component)
{
    Steinberg::Vst::IAudioProcessor* processor = nullptr;
    if (component.queryInterface(vst3ids::processor, reinterpret_cast<void**>(&processor)) !=
        Steinberg::kResultOk)
        return nullptr;
    return processor;
}

// Hands the component a state block, as a DAW does when it opens a project.
inline bool restoreState(Steinberg::Vst::IComponent& component, const juce::MemoryBlock& block)
{
    BlockStream stream(block);
    return component.setState(&stream) == Steinberg::kResultOk;
}
} // namespace tessarin::ombrant
