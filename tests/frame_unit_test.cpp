// Frame behaviour that no host can reach, with the frame's code linked in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frame/MpFactory.h"
#include "frame/MpGuiBase.h"
#include "frame/MpGuiPin.h"

namespace {

// Pins attached out of numeric order, with negative numbers and one number twice: the order seen
// through pinEntries() is then the table's work, not that of the attach calls.
class NumberedPins final : public MpGuiBase {
public:
    explicit NumberedPins(mp::IMpUnknown* host) : MpGuiBase(host)
    {
        pins[0].attach(this, 3, nullptr);
        pins[1].attach(this, -1, nullptr);  // the table's last slot
        pins[2].attach(this, 0, nullptr);
        pins[3].attach(this, -2147483647 - 1, nullptr);
        pins[4].attach(this, 3, nullptr);  // taken: stays out of the table
    }
    MpGuiPin<int> pins[5];

private:
    // Private, so a module cannot stand on the stack or be deleted by a test: it ends through
    // release().
    ~NumberedPins() override = default;
};

// Lives on a test's stack, so its addRef and release keep no count and its release destroys
// nothing.
class HostStandIn final : public mp::IMpPinHost {
public:
    int32_t MP_CALL queryInterface(const mp::MpGuid* /*iid*/, void** out) override
    {
        *out = static_cast<mp::IMpPinHost*>(this);
        return mp::MP_RESULT_OK;
    }
    int32_t MP_CALL addRef() override { return 1; }
    int32_t MP_CALL release() override { return 1; }
    int32_t MP_CALL transmitPin(int32_t, int32_t, const void*, int32_t) override { return mp::MP_RESULT_OK; }
};

mp::IMpUnknown* firstCreator(mp::IMpUnknown* host)
{
    return new NumberedPins(host);
}

mp::IMpUnknown* secondCreator(mp::IMpUnknown* host)
{
    return new NumberedPins(host);
}

}  // namespace

TEST(Registrations, OneIdRegisteredTwiceKeepsOneRecordAndTheLaterCreator)
{
    EXPECT_EQ(registerGuiModule(u"Twice", &firstCreator), 0);
    EXPECT_EQ(registerGuiModule(u"Twice", &secondCreator), 0);
    const auto& table = getFactory().registrationTable();
    ASSERT_EQ(table.count(u"Twice"), 1u);
    const ModuleRegistration& record = *table.at(u"Twice");
    EXPECT_EQ(record.uniqueId, u"Twice");
    EXPECT_EQ(record.guiCreator, &secondCreator);
    EXPECT_EQ(record.kind0Creator, nullptr);
}

TEST(Registrations, KeysAreOrderedByUnsignedCodeUnits)
{
    // Registered out of order. U+FFFF has to come last: as a signed 16-bit number it would be -1
    // and come before 'A'. A shorter id comes before the longer one it begins, so My is ahead of
    // My OLK.
    const std::u16string ids[] = {
        u"My OLK TxMemory2", u"My OLK TxMemory", u"My OLK Modulator Copy", u"\uFFFFlast", u"My", u"A"};
    for (const std::u16string& id : ids) {
        registerGuiModule(id.c_str(), &firstCreator);
    }
    std::vector<std::u16string> order;
    for (const auto& entry : getFactory().registrationTable()) {
        order.push_back(entry.first);
    }
    std::vector<std::u16string> expected = {u"A", u"My", u"My OLK Modulator Copy", u"My OLK TxMemory",
                                            u"My OLK TxMemory2"};
    std::vector<std::u16string> seen;
    for (const std::u16string& key : order) {
        // The registration table is shared by the whole process, so the entry of the test above is
        // there when both run together and absent when this one runs alone.
        if (key != u"Twice") {
            seen.push_back(key);
        }
    }
    expected.push_back(u"\uFFFFlast");
    EXPECT_EQ(seen, expected);
}

TEST(ModuleBase, PinTableIsOrderedBySignedNumberAndKeepsTheFirstPin)
{
    HostStandIn host;
    auto* module = static_cast<NumberedPins*>(createGuiModule<NumberedPins>(&host));
    const auto entries = module->pinEntries();
    std::vector<int32_t> numbers;
    for (const auto& entry : entries) {
        numbers.push_back(entry.first);
    }
    // Five pins give four entries, since the second pin numbered 3 is left out. Compared as
    // unsigned numbers, 0 and 3 would come before the negative ones.
    EXPECT_EQ(numbers, (std::vector<int32_t>{-2147483647 - 1, -1, 0, 3}));
    EXPECT_EQ(entries.back().second, &module->pins[0]);
    EXPECT_EQ(module->pins[4].getPinId(), 3);
    // A new module starts at count 0, so it needs this addRef before a release can bring it back
    // to 0 and destroy it.
    module->addRef();
    EXPECT_EQ(module->release(), 0);
}

TEST(ModuleBase, ReleaseAtCountZeroAnswersMinusOneAndDestroysNothing)
{
    HostStandIn host;
    auto* module = static_cast<NumberedPins*>(createGuiModule<NumberedPins>(&host));
    EXPECT_EQ(module->release(), -1);
    // Still alive: bring the count back up and end it properly.
    EXPECT_EQ(module->addRef(), 0);
    EXPECT_EQ(module->addRef(), 1);
    EXPECT_EQ(module->deliverPinValue(0, 0, 4, "abcd"), mp::MP_RESULT_OK);
    EXPECT_EQ(module->release(), 0);
}

TEST(Pins, UnattachedPinHasNoNumber)
{
    MpGuiPin<std::wstring> text;
    // A pin attached under -1, as in NumberedPins, gives the same answer, so -1 alone does not
    // mark a pin as unattached.
    EXPECT_EQ(text.getPinId(), -1);
    EXPECT_TRUE(text.currentValue().empty());
    EXPECT_EQ(text.datatype(), mp::MP_DATATYPE_TEXT);
    EXPECT_EQ(MpGuiPin<bool>().datatype(), mp::MP_DATATYPE_BOOL);
    EXPECT_EQ(MpGuiPin<float>().datatype(), mp::MP_DATATYPE_FLOAT);
    EXPECT_EQ(MpGuiPin<int>().datatype(), mp::MP_DATATYPE_INT);
    EXPECT_EQ(text.pinOperationB(), 0);
}

TEST(PinKinds, DatatypeCodesAreTheFormats)
{
    // The literal numbers fix the codes themselves; the test above would follow a changed
    // constant.
    EXPECT_EQ(MpGuiPin<std::wstring>().datatype(), 1);
    EXPECT_EQ(MpGuiPin<bool>().datatype(), 4);
    EXPECT_EQ(MpGuiPin<float>().datatype(), 6);
    EXPECT_EQ(MpGuiPin<int>().datatype(), 8);
}
