// Opens the bundle's shared object directly and reads the VST3 factory field by field.
#include <gtest/gtest.h>

#include <pluginterfaces/base/ipluginbase.h>

#include <array>
#include <cstring>
#include <dlfcn.h>
#include <string>

using namespace Steinberg;

namespace
{
// Class identifiers in memory order, built here rather than taken from the SDK's objects so the
// test cannot agree with the binary by construction.
constexpr std::array<unsigned char, 16> componentId{0xAB, 0xCD, 0xEF, 0x01, 0x91, 0x82, 0xFA, 0xEB,
                                                    'T',  's',  'r',  'n',  'T',  's',  'o',  'm'};
// Differs from componentId only in bytes 4 to 7; the first four and last eight bytes are shared,
// so a match on those alone would not tell the two classes apart.
constexpr std::array<unsigned char, 16> controllerId{0xAB, 0xCD, 0xEF, 0x01, 0x12, 0x34, 0xAB, 0xCD,
                                                     'T',  's',  'r',  'n',  'T',  's',  'o',  'm'};

// Interface identifiers as the SDK declares them (non-COM byte order on Linux).
const TUID factory2Iid = INLINE_UID(0x0007B650, 0xF24B4C0B, 0xA464EDB9, 0xF00B2ABB);
// Asked of the factory to reach its second and third interface forms in
// ClassRecordsInAllThreeForms.
const TUID factory3Iid = INLINE_UID(0x4555A2AB, 0xC1234E57, 0x9B122910, 0x36878931);
// Passed as the interface wanted from createInstance, so only the created object's base interface
// is requested.
const TUID unknownIid = INLINE_UID(0x00000000, 0x00000000, 0xC0000000, 0x00000046);

// True when the narrow field holds `text` and every byte after it, up to `width`, is zero. strncmp
// stops at the first NUL both share, so the loop then checks the tail: with the field filled with
// 0x55 beforehand, a writer that set only the terminator fails. For empty text the whole field
// must be zero.
bool zeroFilledAfter(const char* field, size_t width, const std::string& text)
{
    if (std::strncmp(field, text.c_str(), width) != 0)
        return false;
    for (size_t i = text.size(); i < width; ++i)
        if (field[i] != 0)
            return false;
    return true;
}

// The wide form compares all `width` char16 units one by one, each byte of `text` widened through
// unsigned char and zero expected past its end; `width` is a count of units, not bytes.
bool zeroFilledAfter16(const char16* field, size_t width, const std::string& text)
{
    for (size_t i = 0; i < width; ++i)
    {
        const char16 expected = i < text.size() ? (char16)(unsigned char)text[i] : 0;
        if (field[i] != expected)
            return false;
    }
    return true;
}

// Loads the plugin's shared object for each test and holds the factory it hands out; TearDown
// undoes this in reverse, releasing the factory before ModuleExit and dlclose, because the
// factory's code lives in the library being unloaded.
struct Module : ::testing::Test
{
    void SetUp() override
    {
        // RTLD_NOW resolves every symbol at load, so an undefined one fails here rather than
        // mid-test; RTLD_LOCAL keeps the library's symbols out of the global namespace.
        handle = dlopen(OMBRANT_VST3_BINARY, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle, nullptr) << dlerror();
        auto entry = reinterpret_cast<bool (*)(void*)>(dlsym(handle, "ModuleEntry"));
        ASSERT_NE(entry, nullptr);
        ASSERT_TRUE(entry(handle));
        auto getFactory =
            reinterpret_cast<IPluginFactory* (*)()>(dlsym(handle, "GetPluginFactory"));
        ASSERT_NE(getFactory, nullptr);
        factory = getFactory();
        ASSERT_NE(factory, nullptr);
    }

    void TearDown() override
    {
        // A fatal assertion in SetUp can leave either pointer null, yet TearDown still runs, so
        // each step is guarded.
        if (factory != nullptr)
            factory->release();
        if (handle != nullptr)
        {
            if (auto exitFn = reinterpret_cast<bool (*)()>(dlsym(handle, "ModuleExit")))
                exitFn();
            dlclose(handle);
        }
    }

    void* handle = nullptr;
    IPluginFactory* factory = nullptr;
};
} // namespace

TEST_F(Module, ExportsTheLinuxEntryPoints)
{
    for (auto* name : {"GetPluginFactory", "ModuleEntry", "ModuleExit"})
        EXPECT_NE(dlsym(handle, name), nullptr) << name;
}

TEST_F(Module, FactoryInfo)
{
    PFactoryInfo info;
    // Filled with 0x55 so any byte the factory fails to write shows up in the zero-padding checks.
    std::memset(static_cast<void*>(&info), 0x55, sizeof(info));
    ASSERT_EQ(factory->getFactoryInfo(&info), kResultOk);
    EXPECT_TRUE(zeroFilledAfter(info.vendor, sizeof(info.vendor), "Tessarin"));
    EXPECT_TRUE(zeroFilledAfter(info.url, sizeof(info.url), ""));
    EXPECT_TRUE(zeroFilledAfter(info.email, sizeof(info.email), ""));
    EXPECT_EQ(info.flags, PFactoryInfo::kUnicode);
    EXPECT_EQ(factory->getFactoryInfo(nullptr), kInvalidArgument);
    EXPECT_EQ(factory->countClasses(), 2);
}

TEST_F(Module, ClassRecordsInAllThreeForms)
{
    struct Expected
    {
        std::array<unsigned char, 16> cid;
        const char* category;
    };
    const Expected classes[] = {{componentId, "Audio Module Class"},
                                {controllerId, "Component Controller Class"}};

    IPluginFactory2* factory2 = nullptr;
    IPluginFactory3* factory3 = nullptr;
    // queryInterface adds a reference to each, released at the end of the test.
    ASSERT_EQ(factory->queryInterface(factory2Iid, (void**)&factory2), kResultOk);
    ASSERT_EQ(factory->queryInterface(factory3Iid, (void**)&factory3), kResultOk);

    for (int32 index = 0; index < 2; ++index)
    {
        SCOPED_TRACE(index);
        const auto& want = classes[index];

        PClassInfo info;
        ASSERT_EQ(factory->getClassInfo(index, &info), kResultOk);
        EXPECT_EQ(std::memcmp(info.cid, want.cid.data(), 16), 0);
        EXPECT_EQ(info.cardinality, PClassInfo::kManyInstances);
        EXPECT_TRUE(zeroFilledAfter(info.category, sizeof(info.category), want.category));
        EXPECT_TRUE(zeroFilledAfter(info.name, sizeof(info.name), "Tessarin Ombrant"));

        PClassInfo2 info2;
        std::memset(static_cast<void*>(&info2), 0x55, sizeof(info2));
        ASSERT_EQ(factory2->getClassInfo2(index, &info2), kResultOk);
        EXPECT_EQ(std::memcmp(info2.cid, want.cid.data(), 16), 0);
        EXPECT_EQ(info2.cardinality, PClassInfo::kManyInstances);
        EXPECT_TRUE(zeroFilledAfter(info2.category, sizeof(info2.category), want.category));
        EXPECT_TRUE(zeroFilledAfter(info2.name, sizeof(info2.name), "Tessarin Ombrant"));
        EXPECT_EQ(info2.classFlags, 0u);
        EXPECT_TRUE(zeroFilledAfter(info2.subCategories, sizeof(info2.subCategories), "Fx"));
        EXPECT_TRUE(zeroFilledAfter(info2.vendor, sizeof(info2.vendor), "Tessarin"));
        EXPECT_TRUE(zeroFilledAfter(info2.version, sizeof(info2.version), "0.1.0"));
        // The SDK bundled with the framework is 3.7.2; the field tells the truth about it.
        EXPECT_TRUE(zeroFilledAfter(info2.sdkVersion, sizeof(info2.sdkVersion), "VST 3.7.2"));

        PClassInfoW infoW;
        std::memset(static_cast<void*>(&infoW), 0x55, sizeof(infoW));
        ASSERT_EQ(factory3->getClassInfoUnicode(index, &infoW), kResultOk);
        EXPECT_EQ(std::memcmp(infoW.cid, want.cid.data(), 16), 0);
        EXPECT_EQ(infoW.cardinality, PClassInfo::kManyInstances);
        EXPECT_TRUE(zeroFilledAfter(infoW.category, sizeof(infoW.category), want.category));
        // The wide records pass 64 as a count of char16 units rather than sizeof, which would
        // count bytes; category and subCategories stay narrow in this form and keep sizeof.
        EXPECT_TRUE(zeroFilledAfter16(infoW.name, 64, "Tessarin Ombrant"));
        EXPECT_EQ(infoW.classFlags, 0u);
        EXPECT_TRUE(zeroFilledAfter(infoW.subCategories, sizeof(infoW.subCategories), "Fx"));
        EXPECT_TRUE(zeroFilledAfter16(infoW.vendor, 64, "Tessarin"));
        EXPECT_TRUE(zeroFilledAfter16(infoW.version, 64, "0.1.0"));
        EXPECT_TRUE(zeroFilledAfter16(infoW.sdkVersion, 64, "VST 3.7.2"));
    }

    // Each of the three forms refuses a null destination with kInvalidArgument rather than writing
    // through it.
    EXPECT_EQ(factory->getClassInfo(0, nullptr), kInvalidArgument);
    EXPECT_EQ(factory2->getClassInfo2(0, nullptr), kInvalidArgument);
    EXPECT_EQ(factory3->getClassInfoUnicode(0, nullptr), kInvalidArgument);
    factory2->release();
    factory3->release();
}

TEST_F(Module, CreatesOnlyItsOwnClasses)
{
    FUnknown* object = nullptr;
    // The raw 16 bytes of the identifier are handed over as the FIDString the factory expects.
    ASSERT_EQ(factory->createInstance(reinterpret_cast<FIDString>(componentId.data()), unknownIid,
                                      (void**)&object),
              kResultOk);
    ASSERT_NE(object, nullptr);
    object->release();

    // Three identifiers, each to be refused: the component's with the low bit of its last byte
    // flipped, the controller's with byte 4 taken from the component's so it matches neither
    // class, and a value-initialized one.
    std::array<unsigned char, 16> wrongIds[] = {componentId, controllerId, {}};
    wrongIds[0][15] ^= 1;
    wrongIds[1][4] = 0x91;
    for (auto& wrong : wrongIds)
    {
        // Seeded non-null so that the check below proves a refusal writes nullptr to the out
        // pointer, not merely leaves it alone.
        void* other = reinterpret_cast<void*>(0x1);
        EXPECT_NE(
            factory->createInstance(reinterpret_cast<FIDString>(wrong.data()), unknownIid, &other),
            kResultOk);
        EXPECT_EQ(other, nullptr);
    }
}
