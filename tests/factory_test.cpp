// The factory as a host reaches it through the loaded library.
#include <array>
#include <string>

#include "LibraryFixture.h"

using namespace mp;
using mphost::ModuleObject;
using mphost::RecordingPinHost;

namespace {

const std::u16string moduleIds[] = {u"My OLK TxMemory", u"My OLK TxMemory2", u"My OLK Modulator Copy"};

// Asks the factory for a GUI object and answers the result, with *out set.
int32_t createRaw(IMpFactory* factory, const std::u16string& id, int32_t kind, IMpUnknown* host, void** out)
{
    *out = stalePointer();
    return factory->createModuleInstance(id.c_str(), kind, host, out);
}

}  // namespace

TEST_F(ModulesLibrary, EntryHandsOutOneFactoryIdentity)
{
    void* first = stalePointer();
    void* second = stalePointer();
    ASSERT_EQ(library.entry()(&first), MP_RESULT_OK);
    ASSERT_EQ(library.entry()(&second), MP_RESULT_OK);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(first, second);

    void* asFactory = stalePointer();
    EXPECT_EQ(static_cast<IMpUnknown*>(first)->queryInterface(&MP_IID_FACTORY, &asFactory), MP_RESULT_OK);
    EXPECT_EQ(asFactory, first);
    EXPECT_EQ(static_cast<void*>(factory), first);
}

TEST_F(ModulesLibrary, FactoryRefusesOtherInterfacesAndClearsOut)
{
    for (const MpGuid* iid : {&MP_IID_USER_INTERFACE, &MP_IID_PIN_HOST}) {
        void* out = stalePointer();
        EXPECT_EQ(factory->queryInterface(iid, &out), MP_RESULT_UNSUPPORTED);
        EXPECT_EQ(out, nullptr);
    }
    void* out = nullptr;
    EXPECT_EQ(factory->queryInterface(&MP_IID_UNKNOWN, &out), MP_RESULT_OK);
    EXPECT_EQ(out, static_cast<void*>(factory));
}

TEST_F(ModulesLibrary, FactoryDoesNotCount)
{
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(factory->addRef(), 16);
    }
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(factory->release(), 1);
    }
    void* object = nullptr;
    ASSERT_EQ(createRaw(factory, moduleIds[0], MP_KIND_GUI, &host, &object), MP_RESULT_OK);
    static_cast<IMpUnknown*>(object)->release();
}

TEST_F(ModulesLibrary, BuildInformationIsCutToTheCapacity)
{
    struct Case {
        int32_t capacity;
        std::u16string expected;
    };
    const Case cases[] = {
        {100, u"MS Compiler V1500"},
        {18, u"MS Compiler V1500"},
        {17, u"MS Compiler V150"},
        {10, u"MS Compil"},
        {2, u"M"},
        {1, u""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capacity);
        std::array<MpChar, 104> buffer;
        buffer.fill(u'#');
        int32_t version = 0;
        EXPECT_EQ(factory->getBuildInformation(&version, c.capacity, buffer.data()), MP_RESULT_OK);
        EXPECT_EQ(version, 30000);
        EXPECT_EQ(std::u16string(buffer.data()), c.expected);
        // Nothing past the capacity is touched.
        for (size_t i = static_cast<size_t>(c.capacity); i < buffer.size(); ++i) {
            ASSERT_EQ(buffer[i], u'#') << "unit " << i;
        }
    }
}

TEST_F(ModulesLibrary, BuildInformationWithoutRoomWritesNoText)
{
    for (int32_t capacity : {0, -1, -1000}) {
        std::array<MpChar, 4> buffer = {u'#', u'#', u'#', u'#'};
        int32_t version = 0;
        EXPECT_EQ(factory->getBuildInformation(&version, capacity, buffer.data()), MP_RESULT_OK);
        EXPECT_EQ(version, 30000);
        EXPECT_EQ(buffer[0], u'#');
    }
    int32_t version = 0;
    EXPECT_EQ(factory->getBuildInformation(&version, 20, nullptr), MP_RESULT_OK);
    EXPECT_EQ(version, 30000);
}

TEST_F(ModulesLibrary, EveryModuleIsCreatedWithOneReference)
{
    for (const std::u16string& id : moduleIds) {
        void* object = nullptr;
        ASSERT_EQ(createRaw(factory, id, MP_KIND_GUI, &host, &object), MP_RESULT_OK);
        ASSERT_NE(object, nullptr);
        auto* unknown = static_cast<IMpUnknown*>(object);
        EXPECT_EQ(unknown->addRef(), 2);
        EXPECT_EQ(unknown->release(), 1);
        EXPECT_EQ(unknown->release(), 0);
    }
    EXPECT_EQ(host.queryInterfaceCalls, 3);
    EXPECT_EQ(host.addRefCalls, 0);
    EXPECT_EQ(host.releaseCalls, 0);
    EXPECT_TRUE(host.transmissions.empty());
}

TEST_F(ModulesLibrary, UnknownIdsAreRefusedForEveryKind)
{
    const std::u16string unknownIds[] = {
        u"my olk txmemory", u"My OLK TxMemory ", u"My OLK TxMemor",   u"",
        u"My OLK",          u"XMy OLK TxMemory", u"My OLK TxMemory3", u"My OLK Modulator Copy2",
    };
    for (const std::u16string& id : unknownIds) {
        for (int32_t kind : {0, 1, 2}) {
            void* out = nullptr;
            EXPECT_EQ(createRaw(factory, id, kind, &host, &out), MP_RESULT_UNSUPPORTED);
            EXPECT_EQ(out, nullptr);
        }
    }
    EXPECT_EQ(host.queryInterfaceCalls, 0);
}

TEST_F(ModulesLibrary, KindsOtherThanGuiAreRefused)
{
    for (const std::u16string& id : moduleIds) {
        for (int32_t kind : {0, 2, -1, 1000}) {
            void* out = nullptr;
            EXPECT_EQ(createRaw(factory, id, kind, &host, &out), MP_RESULT_UNSUPPORTED) << "kind " << kind;
            EXPECT_EQ(out, nullptr);
        }
    }
}

TEST_F(ModulesLibrary, HostWithoutPinHostMakesCreationFail)
{
    RecordingPinHost refusingHost(false);
    for (const std::u16string& id : moduleIds) {
        void* out = nullptr;
        EXPECT_EQ(createRaw(factory, id, MP_KIND_GUI, &refusingHost, &out), MP_RESULT_FAIL);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(createRaw(factory, id, MP_KIND_GUI, nullptr, &out), MP_RESULT_FAIL);
        EXPECT_EQ(out, nullptr);
    }
    EXPECT_EQ(refusingHost.queryInterfaceCalls, 3);
    // The factory keeps working.
    void* out = nullptr;
    ASSERT_EQ(createRaw(factory, moduleIds[2], MP_KIND_GUI, &host, &out), MP_RESULT_OK);
    EXPECT_EQ(static_cast<IMpUnknown*>(out)->release(), 0);
}

TEST_F(ModulesLibrary, SimilarIdsReachTheirOwnModules)
{
    // Pin 6 exists in the second text memory and in the copy module only.
    ModuleObject first(factory, u"My OLK TxMemory", &host);
    ModuleObject second(factory, u"My OLK TxMemory2", &host);
    ModuleObject copy(factory, u"My OLK Modulator Copy", &host);
    EXPECT_EQ(first.deliverInt(6, 1), MP_RESULT_FAIL);
    EXPECT_EQ(second.deliverInt(6, 1), MP_RESULT_OK);
    EXPECT_EQ(copy.deliverInt(6, 1), MP_RESULT_OK);
    EXPECT_EQ(second.deliverInt(14, 1), MP_RESULT_FAIL);
    EXPECT_EQ(copy.deliverInt(14, 1), MP_RESULT_OK);
}

TEST_F(ProbeLibrary, ThrowingCreatorAnswersFailAndTheFactoryGoesOn)
{
    for (int round = 0; round < 3; ++round) {
        void* out = nullptr;
        EXPECT_EQ(createRaw(factory, u"Frame Throwing", MP_KIND_GUI, &host, &out), MP_RESULT_FAIL);
        EXPECT_EQ(out, nullptr);
    }
    void* out = nullptr;
    ASSERT_EQ(createRaw(factory, u"Frame Probe", MP_KIND_GUI, &host, &out), MP_RESULT_OK);
    EXPECT_EQ(static_cast<IMpUnknown*>(out)->release(), 0);
}
