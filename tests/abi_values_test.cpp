// The binary values every host relies on, written out as literal numbers in
// this one place: a changed constant in the headers breaks hosts without
// breaking tests that compare against the same constant.
#include <gtest/gtest.h>

#include <cstring>

#include "LibraryFixture.h"
#include "interfaces/IMpFactory.h"
#include "interfaces/IMpPinHost.h"
#include "interfaces/IMpUserInterface.h"

namespace {

struct Identifier {
    const mp::MpGuid* iid;
    uint8_t bytes[16];  // in memory, as the host compares them
};

const Identifier identifiers[] = {
    {&mp::MP_IID_UNKNOWN,
     {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}},
    {&mp::MP_IID_FACTORY,
     {0xB7, 0x04, 0x79, 0x9A, 0x7F, 0x7F, 0x61, 0x4D, 0xB5, 0x58, 0xC1, 0xA6, 0x69, 0x5B, 0xB6, 0x38}},
    {&mp::MP_IID_USER_INTERFACE,
     {0x03, 0x32, 0xCB, 0xCA, 0x57, 0x4A, 0x09, 0x42, 0x9E, 0x00, 0x0C, 0x4B, 0x95, 0x04, 0x57, 0xF6}},
    {&mp::MP_IID_PIN_HOST,
     {0xDC, 0x9D, 0x4F, 0x17, 0x50, 0x18, 0xDB, 0x40, 0xBA, 0xF0, 0xE0, 0xB4, 0x1D, 0x07, 0x96, 0x45}},
};

}  // namespace

TEST(BinaryValues, ResultCodesKindsAndDatatypes)
{
    EXPECT_EQ(mp::MP_RESULT_OK, 0);
    EXPECT_EQ(mp::MP_RESULT_FAIL, -1);
    EXPECT_EQ(mp::MP_RESULT_UNSUPPORTED, -2);
    EXPECT_EQ(mp::MP_KIND_OTHER, 0);
    EXPECT_EQ(mp::MP_KIND_GUI, 1);
    EXPECT_EQ(mp::MP_DATATYPE_TEXT, 1);
    EXPECT_EQ(mp::MP_DATATYPE_BOOL, 4);
    EXPECT_EQ(mp::MP_DATATYPE_FLOAT, 6);
    EXPECT_EQ(mp::MP_DATATYPE_INT, 8);
    // What the host side reads in descriptions.
    for (const mphost::PinKindInfo& kind : mphost::pinKinds()) {
        const int32_t codes[] = {1, 4, 6, 8};
        EXPECT_EQ(kind.datatype, codes[static_cast<int>(kind.kind)]) << kind.word;
    }
}

TEST(BinaryValues, InterfaceIdentifierBytes)
{
    for (const Identifier& id : identifiers) {
        EXPECT_EQ(std::memcmp(id.iid, id.bytes, 16), 0) << "identifier " << id.bytes[0];
    }
}

// A host that knows the pin-host identifier only by its literal bytes.
class LiteralPinHost final : public mp::IMpPinHost {
public:
    int32_t MP_CALL queryInterface(const mp::MpGuid* iid, void** out) override
    {
        const bool pinHost = std::memcmp(iid, identifiers[3].bytes, 16) == 0;
        *out = pinHost ? static_cast<mp::IMpPinHost*>(this) : nullptr;
        return pinHost ? 0 : -2;
    }
    int32_t MP_CALL addRef() override { return 1; }
    int32_t MP_CALL release() override { return 1; }
    int32_t MP_CALL transmitPin(int32_t, int32_t, const void*, int32_t) override { return 0; }
};

// The library answers the identifiers and kind a host asks with literal values.
TEST_F(ModulesLibrary, AnswersTheLiteralIdentifiers)
{
    mp::MpGuid asked{};
    void* out = nullptr;
    for (int factoryId : {0, 1}) {
        std::memcpy(&asked, identifiers[factoryId].bytes, 16);
        EXPECT_EQ(factory->queryInterface(&asked, &out), 0);
        EXPECT_EQ(out, static_cast<void*>(factory));
    }
    LiteralPinHost literalHost;
    void* created = nullptr;
    ASSERT_EQ(factory->createModuleInstance(shippedModuleIds().front().c_str(), 1, &literalHost, &created), 0);
    auto* object = static_cast<mp::IMpUnknown*>(created);
    for (int moduleId : {0, 2}) {
        std::memcpy(&asked, identifiers[moduleId].bytes, 16);
        ASSERT_EQ(object->queryInterface(&asked, &out), 0);
        ASSERT_EQ(out, created);
        object->release();
    }
    EXPECT_EQ(object->release(), 0);
}
