// The factory as a host reaches it through the loaded library.
#include <algorithm>
#include <array>
#include <set>
#include <string>

#include "LibraryFixture.h"

using namespace mp;
using mphost::ModuleObject;
using mphost::RecordingPinHost;

namespace {

// Ids a host might mistype for a registered one, none of them registered.
std::vector<std::u16string> nearMisses()
{
    // The empty id belongs to no shipped module, so it goes in without the lookup the derived ones
    // need.
    std::vector<std::u16string> misses = {u""};
    for (const std::u16string& id : shippedModuleIds()) {
        std::u16string lower = id;
        for (char16_t& c : lower) {
            // Only the ASCII capitals move, by 32, so 'G' (71) becomes 'g' (103). The sum is an
            // int, hence the cast back.
            c = (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
        }
        // Six variants for each id. "Gate" would give "gate", "Gate ", "Gat", "XGate", "Gate3" and
        // "Ga".
        for (const std::u16string& miss :
             {lower, id + u" ", id.substr(0, id.size() - 1), u"X" + id, id + u"3", id.substr(0, id.size() / 2)}) {
            const auto& ids = shippedModuleIds();
            // A variant can itself be registered, as when an id has no capitals to lower or a
            // sibling ends in 3. Keeping it would make the tests expect a refusal for a real
            // module.
            if (std::find(ids.begin(), ids.end(), miss) == ids.end()) {
                misses.push_back(miss);
            }
        }
    }
    return misses;
}

// Asks the factory for a GUI object and answers the result, with *out set.
int32_t createRaw(IMpFactory* factory, const std::u16string& id, int32_t kind, IMpUnknown* host, void** out)
{
    *out = stalePointer();
    // With a stale value in place beforehand, a null found afterwards can only have been written
    // by the factory. The null that callers start from is overwritten and proves nothing.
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
    // Compared as plain addresses, the fixture's factory, the entry's answers and the queried
    // interface must be one object.
    EXPECT_EQ(static_cast<void*>(factory), first);
}

TEST_F(ModulesLibrary, FactoryRefusesOtherInterfacesAndClearsOut)
{
    // Each round starts from a stale pointer, so the refusal has to clear it actively.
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
    // Far more releases than addRefs: a counting factory would have dropped to zero here, and the
    // creation below would then fail.
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(factory->release(), 1);
    }
    void* object = nullptr;
    ASSERT_EQ(createRaw(factory, shippedModuleIds()[0], MP_KIND_GUI, &host, &object), MP_RESULT_OK);
    static_cast<IMpUnknown*>(object)->release();
}

TEST_F(ModulesLibrary, BuildInformationIsCutToTheCapacity)
{
    const std::u16string full = u"MS Compiler V1500";
    for (int32_t capacity = 1; capacity <= 40; ++capacity) {
        SCOPED_TRACE(capacity);
        // At 48 units the buffer is longer than the largest capacity, 40, so a write past the
        // capacity lands where the loop below sees it.
        std::array<MpChar, 48> buffer;
        buffer.fill(u'#');
        int32_t version = 0;
        EXPECT_EQ(factory->getBuildInformation(&version, capacity, buffer.data()), MP_RESULT_OK);
        EXPECT_EQ(version, 30000);
        // Every unit up to the terminator exact, nothing written after it.
        const size_t length = std::min(full.size(), static_cast<size_t>(capacity) - 1);
        // Capacity 5 leaves room for 4 units, "MS C", with the terminator at index 4 and '#' from
        // index 5 on. From capacity 18 the whole 17-unit text fits.
        EXPECT_EQ(std::u16string(buffer.data(), length), full.substr(0, length));
        EXPECT_EQ(buffer[length], 0);
        for (size_t i = length + 1; i < buffer.size(); ++i) {
            ASSERT_EQ(buffer[i], u'#') << "unit " << i;
        }
    }
}

TEST_F(ModulesLibrary, BuildInformationWithoutRoomWritesNoText)
{
    // Not even a terminator fits here, so the text is left alone, yet the call succeeds and the
    // version is still written.
    for (int32_t capacity : {0, -1, -1000}) {
        std::array<MpChar, 4> buffer = {u'#', u'#', u'#', u'#'};
        int32_t version = 0;
        EXPECT_EQ(factory->getBuildInformation(&version, capacity, buffer.data()), MP_RESULT_OK);
        EXPECT_EQ(version, 30000);
        EXPECT_EQ(buffer[0], u'#');
    }
    int32_t version = 0;
    // A null buffer counts as no room whatever the capacity says.
    EXPECT_EQ(factory->getBuildInformation(&version, 20, nullptr), MP_RESULT_OK);
    EXPECT_EQ(version, 30000);
}

TEST_F(ModulesLibrary, EveryModuleIsCreatedWithOneReference)
{
    for (const std::u16string& id : shippedModuleIds()) {
        void* object = nullptr;
        ASSERT_EQ(createRaw(factory, id, MP_KIND_GUI, &host, &object), MP_RESULT_OK);
        ASSERT_NE(object, nullptr);
        auto* unknown = static_cast<IMpUnknown*>(object);
        // Answering 2 shows that the object came with exactly one reference. The second release
        // below gives that one up, so the pointer must not be used after it.
        EXPECT_EQ(unknown->addRef(), 2);
        EXPECT_EQ(unknown->release(), 1);
        EXPECT_EQ(unknown->release(), 0);
    }
    // One query per module is the whole traffic over creation and release: the host's reference
    // count is not touched and no pin value is sent.
    EXPECT_EQ(host.queryInterfaceCalls, static_cast<int>(shippedModuleIds().size()));
    EXPECT_EQ(host.addRefCalls, 0);
    EXPECT_EQ(host.releaseCalls, 0);
    EXPECT_TRUE(host.transmissions.empty());
}

TEST_F(ModulesLibrary, UnknownIdsAreRefusedForEveryKind)
{
    // Without shipped ids only the empty id would be tried, and the test would pass having checked
    // almost nothing.
    ASSERT_FALSE(shippedModuleIds().empty());
    for (const std::u16string& id : nearMisses()) {
        for (int32_t kind : {0, 1, 2}) {
            void* out = nullptr;
            EXPECT_EQ(createRaw(factory, id, kind, &host, &out), MP_RESULT_UNSUPPORTED);
            EXPECT_EQ(out, nullptr);
        }
    }
    // The refusal comes before the host is asked for anything.
    EXPECT_EQ(host.queryInterfaceCalls, 0);
}

TEST_F(ModulesLibrary, KindsOtherThanGuiAreRefused)
{
    for (const std::u16string& id : shippedModuleIds()) {
        // The ids are registered ones, so the kind alone causes the refusal.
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
    for (const std::u16string& id : shippedModuleIds()) {
        void* out = nullptr;
        // FAIL, not UNSUPPORTED: id and kind are known, but the object cannot be built on this
        // host.
        EXPECT_EQ(createRaw(factory, id, MP_KIND_GUI, &refusingHost, &out), MP_RESULT_FAIL);
        EXPECT_EQ(out, nullptr);
        EXPECT_EQ(createRaw(factory, id, MP_KIND_GUI, nullptr, &out), MP_RESULT_FAIL);
        EXPECT_EQ(out, nullptr);
    }
    // The attempts with a null host add nothing to this count, which leaves one query per module.
    EXPECT_EQ(refusingHost.queryInterfaceCalls, static_cast<int>(shippedModuleIds().size()));
    // The factory keeps working.
    void* out = nullptr;
    ASSERT_EQ(createRaw(factory, shippedModuleIds().back(), MP_KIND_GUI, &host, &out), MP_RESULT_OK);
    EXPECT_EQ(static_cast<IMpUnknown*>(out)->release(), 0);
}

TEST_F(ModulesLibrary, EachIdReachesItsOwnModule)
{
    // Every module answers exactly the pin numbers its description names,
    // so ids that differ by a character reach different pin tables.
    for (const mphost::ModuleInfo& module : shippedDescription().modules) {
        SCOPED_TRACE(module.id);
        ModuleObject object(factory, mphost::utf8ToUtf16(module.id), &host);
        // Numbers tried on each module whether or not a description names them.
        std::set<int32_t> numbers = {-1, 0, 99};
        for (const mphost::ModuleInfo& other : shippedDescription().modules) {
            for (const mphost::PinInfo& pin : other.pins) {
                // Pooling the pins of all modules asks each one for its siblings' numbers too. A
                // pin 12 described for one module only must answer OK there and FAIL elsewhere.
                numbers.insert(pin.number);
            }
        }
        for (int32_t number : numbers) {
            const int32_t expected = module.findPin(number) != nullptr ? MP_RESULT_OK : MP_RESULT_FAIL;
            EXPECT_EQ(object.announce(number), expected) << "pin " << number;
        }
    }
}

TEST_F(ProbeLibrary, ThrowingCreatorAnswersFailAndTheFactoryGoesOn)
{
    // The creator throws an int, which a handler for std::exception would not catch. Repeating it
    // shows that one failure does not change the next answer.
    for (int round = 0; round < 3; ++round) {
        void* out = nullptr;
        EXPECT_EQ(createRaw(factory, u"Frame Throwing", MP_KIND_GUI, &host, &out), MP_RESULT_FAIL);
        EXPECT_EQ(out, nullptr);
    }
    void* out = nullptr;
    // Same library, same factory: a sound module must still be built after the failures.
    ASSERT_EQ(createRaw(factory, u"Frame Probe", MP_KIND_GUI, &host, &out), MP_RESULT_OK);
    EXPECT_EQ(static_cast<IMpUnknown*>(out)->release(), 0);
}
