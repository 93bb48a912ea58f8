// The binary contract as a host written in C sees it: operations are reached
// by their place in the table, called with the platform's convention and the
// object first, and the host's own pin host is a hand-made table of plain
// functions. Nothing here goes through the C++ interface declarations.
#include <cstring>
#include <string>
#include <vector>

#include "LibraryFixture.h"

namespace {

using Unknown = void;  // an object: a pointer to its table pointer

using QueryInterface = int32_t(MP_CALL*)(Unknown*, const mp::MpGuid*, void**);
using Count = int32_t(MP_CALL*)(Unknown*);
using CreateModuleInstance = int32_t(MP_CALL*)(Unknown*, const mp::MpChar*, int32_t, Unknown*, void**);
using GetBuildInformation = int32_t(MP_CALL*)(Unknown*, int32_t*, int32_t, mp::MpChar*);
using DeliverPinValue = int32_t(MP_CALL*)(Unknown*, int32_t, int32_t, int32_t, const void*);
using AnnouncePinUpdate = int32_t(MP_CALL*)(Unknown*, int32_t, int32_t);
using ThreeWords = int32_t(MP_CALL*)(Unknown*, int32_t, int32_t, int32_t);
using OneWord = int32_t(MP_CALL*)(Unknown*, int32_t);
using NoWord = int32_t(MP_CALL*)(Unknown*);

// Fetches the operation at a place in an object's table. The object's first word points to the
// table, so one dereference yields it and the index picks the entry. The index is not checked
// against the table's length, and the caller must name the function type that belongs to that
// place.
template <class Function>
Function slot(Unknown* object, int index)
{
    void* const* table = *static_cast<void* const* const*>(object);
    // The entry is an object pointer and the result a function pointer, so the bits are copied
    // instead of cast.
    Function function;
    std::memcpy(&function, &table[index], sizeof(function));
    return function;
}

// A host object laid out by hand: its table pointer, then its own state.
struct RawHost {
    // Must stay the first member: whoever calls through this object reads its table pointer from
    // the object's own address, as slot does.
    const void* const* table;
    std::vector<std::pair<int32_t, std::vector<uint8_t>>> sent;
    // Counts calls the test does not expect from the module; it must still be 0 at the end.
    int unexpectedCalls = 0;
};

// Hands back the same object for the pin host identifier, and null with an unsupported result for
// other identifiers. It does not count a reference, since the host lives on the test's stack.
int32_t MP_CALL rawQueryInterface(Unknown* self, const mp::MpGuid* iid, void** out)
{
    const bool pinHost = std::memcmp(iid, &mp::MP_IID_PIN_HOST, sizeof(mp::MpGuid)) == 0;
    *out = pinHost ? self : nullptr;
    return pinHost ? mp::MP_RESULT_OK : mp::MP_RESULT_UNSUPPORTED;
}

// Stands in both the addRef and release places. The constant 1 is no real count; what matters is
// that each call is recorded as unexpected.
int32_t MP_CALL rawCount(Unknown* self)
{
    ++static_cast<RawHost*>(self)->unexpectedCalls;
    return 1;
}

// Keeps a copy of the bytes, so the record does not depend on the sender's buffer after the call.
// The size is in bytes. A voice other than 0 is recorded as an unexpected call, not refused.
int32_t MP_CALL rawTransmitPin(Unknown* self, int32_t pinId, int32_t size, const void* data, int32_t voice)
{
    auto* host = static_cast<RawHost*>(self);
    const auto* bytes = static_cast<const uint8_t*>(data);
    host->sent.emplace_back(pinId, std::vector<uint8_t>(bytes, bytes + size));
    host->unexpectedCalls += voice != 0 ? 1 : 0;
    return mp::MP_RESULT_OK;
}

// The order is the contract: queryInterface at 0, addRef at 1, release at 2, transmitPin at 3.
// Moving an entry would make the module call the wrong function.
const void* const rawHostTable[] = {reinterpret_cast<const void*>(&rawQueryInterface),
                                    reinterpret_cast<const void*>(&rawCount), reinterpret_cast<const void*>(&rawCount),
                                    reinterpret_cast<const void*>(&rawTransmitPin)};

}  // namespace

TEST_F(ModulesLibrary, TablesAnswerByPlaceWithAHandMadeHost)
{
    void* identity = nullptr;
    ASSERT_EQ(library.entry()(&identity), mp::MP_RESULT_OK);

    // Factory: queryInterface, addRef, release, createModuleInstance, getBuildInformation.
    void* factoryObject = nullptr;
    ASSERT_EQ(slot<QueryInterface>(identity, 0)(identity, &mp::MP_IID_FACTORY, &factoryObject), mp::MP_RESULT_OK);
    // The factory's answers are fixed by the test as they are: 16 after addRef, then 1 after
    // release. They do not differ by one, so they cannot be read as a running count.
    EXPECT_EQ(slot<Count>(factoryObject, 1)(factoryObject), 16);
    EXPECT_EQ(slot<Count>(factoryObject, 2)(factoryObject), 1);
    mp::MpChar text[32] = {};
    int32_t version = 0;
    // The capacity of 32 is the length of text, which starts zeroed, so the comparison below finds
    // an end to the string.
    EXPECT_EQ(slot<GetBuildInformation>(factoryObject, 4)(factoryObject, &version, 32, text), mp::MP_RESULT_OK);
    EXPECT_EQ(version, 30000);
    EXPECT_EQ(std::u16string(text), u"MS Compiler V1500");

    // Declared before the module is made and alive until after its last release, because the
    // module is given its plain address.
    RawHost host{rawHostTable, {}, 0};
    void* module = nullptr;
    ASSERT_EQ(slot<CreateModuleInstance>(factoryObject, 3)(factoryObject, u"My OLK Modulator Copy", 1, &host, &module),
              mp::MP_RESULT_OK);

    // Module: the three, uiOperationA, deliverPinValue, announcePinUpdate,
    // uiOperationB, uiOperationC, uiOperationD.
    void* userInterface = nullptr;
    ASSERT_EQ(slot<QueryInterface>(module, 0)(module, &mp::MP_IID_USER_INTERFACE, &userInterface), mp::MP_RESULT_OK);
    EXPECT_EQ(userInterface, module);
    // One reference from creation and one from the query above make two, so addRef answers 3 and
    // release goes back to 2.
    EXPECT_EQ(slot<Count>(module, 1)(module), 3);
    EXPECT_EQ(slot<Count>(module, 2)(module), 2);
    EXPECT_EQ(slot<NoWord>(module, 3)(module), mp::MP_RESULT_OK);
    const mp::MpChar abc[] = {u'a', u'b', u'c'};
    const int32_t seven = 7;
    const int32_t copy = 5;
    // Sizes are in bytes: three UTF-16 units are 6, with no terminating zero. Pin 7 is the trigger
    // whose announcement below sends both values on.
    EXPECT_EQ(slot<DeliverPinValue>(module, 4)(module, 2, 0, 6, abc), mp::MP_RESULT_OK);
    EXPECT_EQ(slot<DeliverPinValue>(module, 4)(module, 3, 0, 4, &seven), mp::MP_RESULT_OK);
    EXPECT_EQ(slot<DeliverPinValue>(module, 4)(module, 7, 0, 4, &copy), mp::MP_RESULT_OK);
    EXPECT_EQ(slot<AnnouncePinUpdate>(module, 5)(module, 7, 0), mp::MP_RESULT_OK);
    EXPECT_EQ(slot<AnnouncePinUpdate>(module, 5)(module, 99, 0), mp::MP_RESULT_FAIL);
    EXPECT_EQ(slot<ThreeWords>(module, 6)(module, 1, 2, 3), mp::MP_RESULT_OK);
    EXPECT_EQ(slot<NoWord>(module, 7)(module), mp::MP_RESULT_OK);
    EXPECT_EQ(slot<OneWord>(module, 8)(module, 4), mp::MP_RESULT_OK);

    using Sent = std::vector<std::pair<int32_t, std::vector<uint8_t>>>;
    // The text delivered to pin 2 leaves on pin 10 and the number from pin 3 on pin 11, in that
    // order. Both are little-endian, so 7 is 07 00 00 00.
    EXPECT_EQ(host.sent, (Sent{{10, {0x61, 0, 0x62, 0, 0x63, 0}}, {11, {7, 0, 0, 0}}}));
    // Gives back the two references still held, from the query and from creation; the module must
    // not be used after the 0.
    EXPECT_EQ(slot<Count>(module, 2)(module), 1);
    EXPECT_EQ(slot<Count>(module, 2)(module), 0);
    EXPECT_EQ(host.unexpectedCalls, 0);
}
