// "My OLK Modulator Copy" through the loaded library.
#include <climits>
#include <string>
#include <vector>

#include "LibraryFixture.h"

using namespace mp;
using mphost::boolTransmission;
using mphost::intTransmission;
using mphost::ModuleObject;
using mphost::textTransmission;
using mphost::Transmission;
using Sent = std::vector<Transmission>;

namespace {

enum : int32_t {
    pasteTarget = 1,
    copySource = 2,
    liveValue0 = 3,
    liveValue3 = 6,
    command = 7,
    pastedFlag = 8,
    spareFloat = 9,
    heldText = 10,
    heldValue0 = 11,
    heldValue3 = 14,
};
constexpr int32_t copy = 5;
constexpr int32_t paste = 10;
constexpr int32_t flagReset = 0;

class CopyModule : public ModulesLibrary {
protected:
    CopyModule() : module(factory, u"My OLK Modulator Copy", &host) {}

    const Sent& sent() const { return host.transmissions; }

    Sent run(int32_t commandValue)
    {
        host.transmissions.clear();
        EXPECT_EQ(module.setInt(command, commandValue), MP_RESULT_OK);
        return host.transmissions;
    }

    // Gives the live pins values that all differ from the held ones.
    void deliverLiveValues(const std::u16string& text, int32_t base)
    {
        module.deliverText(copySource, text);
        for (int32_t i = 0; i < 4; ++i) {
            module.deliverInt(liveValue0 + i, base + i);
        }
    }

    ModuleObject module;
};

}  // namespace

TEST_F(CopyModule, NewModuleHasPinsOneToFourteenAndSendsNothing)
{
    for (int32_t pinId = -2; pinId <= 20; ++pinId) {
        const int32_t expected = (pinId >= 1 && pinId <= 14) ? MP_RESULT_OK : MP_RESULT_FAIL;
        EXPECT_EQ(module.announce(pinId), expected) << pinId;
    }
    // Every held pin equals its source and the flag is already false.
    EXPECT_EQ(run(copy), Sent{});
    EXPECT_EQ(run(flagReset), Sent{});
}

TEST_F(CopyModule, CopyPasteAndFlagResetSendOnlyWhatChanged)
{
    module.deliverText(copySource, u"abc");
    module.deliverInt(3, 7);
    module.deliverInt(6, -1);
    EXPECT_EQ(run(copy), (Sent{textTransmission(heldText, u"abc"), intTransmission(11, 7),
                               Transmission{14, {0xFF, 0xFF, 0xFF, 0xFF}, 0}}));
    // Pins 3 to 6 already equal the held values.
    EXPECT_EQ(run(paste), (Sent{textTransmission(pasteTarget, u"abc"), boolTransmission(pastedFlag, 1)}));
    EXPECT_EQ(run(paste), Sent{});
    EXPECT_EQ(run(flagReset), (Sent{boolTransmission(pastedFlag, 0)}));
    EXPECT_EQ(run(flagReset), Sent{});
    EXPECT_EQ(run(paste), (Sent{boolTransmission(pastedFlag, 1)}));
    // A copy after a paste clears the flag after any held pin that changed.
    module.deliverInt(4, 40);
    EXPECT_EQ(run(copy), (Sent{intTransmission(12, 40), boolTransmission(pastedFlag, 0)}));
}

TEST_F(CopyModule, AllFiveValuesMoveInStepOrder)
{
    deliverLiveValues(u"live text", 100);
    EXPECT_EQ(run(copy), (Sent{textTransmission(heldText, u"live text"), intTransmission(11, 100),
                               intTransmission(12, 101), intTransmission(13, 102), intTransmission(14, 103)}));
    deliverLiveValues(u"changed", 200);
    EXPECT_EQ(run(paste),
              (Sent{textTransmission(pasteTarget, u"live text"), intTransmission(3, 100), intTransmission(4, 101),
                    intTransmission(5, 102), intTransmission(6, 103), boolTransmission(pastedFlag, 1)}));
    deliverLiveValues(u"again", 300);
    EXPECT_EQ(run(copy), (Sent{textTransmission(heldText, u"again"), intTransmission(11, 300), intTransmission(12, 301),
                               intTransmission(13, 302), intTransmission(14, 303), boolTransmission(pastedFlag, 0)}));
}

TEST_F(CopyModule, PasteWritesWhatTheHostDeliveredToTheHeldPins)
{
    module.deliverText(heldText, u"held");
    for (int32_t i = 0; i < 4; ++i) {
        module.deliverInt(heldValue0 + i, -10 * (i + 1));
    }
    module.deliverInt(liveValue0 + 1, -20);  // already equal: left out
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(run(paste), (Sent{textTransmission(pasteTarget, u"held"), intTransmission(3, -10),
                                intTransmission(5, -30), intTransmission(6, -40), boolTransmission(pastedFlag, 1)}));
}

TEST_F(CopyModule, TextRunsFromPinTwoThroughTheHeldCopyToPinOne)
{
    module.deliverText(pasteTarget, u"one");
    module.deliverText(copySource, u"two");
    EXPECT_EQ(run(copy), (Sent{textTransmission(heldText, u"two")}));
    EXPECT_EQ(run(paste), (Sent{textTransmission(pasteTarget, u"two"), boolTransmission(pastedFlag, 1)}));
    // Pin 2 kept its text: a copy has nothing new to hold.
    EXPECT_EQ(run(copy), (Sent{boolTransmission(pastedFlag, 0)}));
}

TEST_F(CopyModule, OtherCommandsAndOtherPinsDoNothing)
{
    deliverLiveValues(u"pending", 1);
    module.deliverBool(pastedFlag, true);
    for (int32_t value : {1, 4, 6, 9, 11, -5, -10, 15, INT_MAX, INT_MIN}) {
        EXPECT_EQ(run(value), Sent{}) << value;
    }
    for (int32_t pinId = 1; pinId <= 14; ++pinId) {
        if (pinId != command) {
            EXPECT_EQ(module.announce(pinId), MP_RESULT_OK);
        }
    }
    EXPECT_TRUE(sent().empty());
}

TEST_F(CopyModule, CommandRunsOnTheAnnounceNotOnDelivery)
{
    deliverLiveValues(u"x", 1);
    module.deliverText(pasteTarget, u"old");
    module.deliverInt(command, copy);
    module.deliverInt(command, paste);
    EXPECT_TRUE(sent().empty());
    module.announce(command);  // the held paste: everything held is still empty or 0
    EXPECT_EQ(sent(), (Sent{textTransmission(pasteTarget, u""), intTransmission(3, 0), intTransmission(4, 0),
                            intTransmission(5, 0), intTransmission(6, 0), boolTransmission(pastedFlag, 1)}));
}

TEST_F(CopyModule, FlagHoldingAnotherByteIsRewritten)
{
    struct Case {
        int32_t command;
        uint8_t flag;
    };
    for (const Case& c : {Case{copy, 0}, Case{flagReset, 0}, Case{paste, 1}}) {
        module.deliverBytes(pastedFlag, {0x02});
        EXPECT_EQ(run(c.command), (Sent{boolTransmission(pastedFlag, c.flag)})) << c.command;
    }
}

TEST_F(CopyModule, SpareFloatIsHeldAndNeverSent)
{
    EXPECT_EQ(module.deliverFloat(spareFloat, 2.5f), MP_RESULT_OK);
    EXPECT_EQ(module.announce(spareFloat), MP_RESULT_OK);
    run(copy);
    run(paste);
    for (const Transmission& t : sent()) {
        EXPECT_NE(t.pinId, spareFloat);
    }
}

TEST_F(ModulesLibrary, ManyObjectsOfEveryModuleShareNoState)
{
    constexpr int perModule = 12;
    struct Driven {
        std::unique_ptr<mphost::RecordingPinHost> host;
        std::unique_ptr<ModuleObject> memory;
        std::unique_ptr<mphost::RecordingPinHost> host2;
        std::unique_ptr<ModuleObject> memory2;
        std::unique_ptr<mphost::RecordingPinHost> hostCopy;
        std::unique_ptr<ModuleObject> copyModule;
    };
    std::vector<Driven> objects(perModule);
    for (Driven& d : objects) {
        d.host = std::make_unique<mphost::RecordingPinHost>();
        d.host2 = std::make_unique<mphost::RecordingPinHost>();
        d.hostCopy = std::make_unique<mphost::RecordingPinHost>();
        d.memory = std::make_unique<ModuleObject>(factory, u"My OLK TxMemory", d.host.get());
        d.memory2 = std::make_unique<ModuleObject>(factory, u"My OLK TxMemory2", d.host2.get());
        d.copyModule = std::make_unique<ModuleObject>(factory, u"My OLK Modulator Copy", d.hostCopy.get());
    }
    // Interleaved: every object gets values of its own before any reacts.
    for (int i = 0; i < perModule; ++i) {
        const std::u16string own = u"object " + std::u16string(1, static_cast<char16_t>(u'A' + i));
        objects[i].memory->deliverText(1, own);
        objects[i].memory->deliverInt(5, i % 4);
        objects[i].memory->deliverBool(2, true);
        objects[i].memory2->deliverText(2, own);
        objects[i].memory2->deliverInt(6, i % 4);
        objects[i].memory2->deliverBool(3, true);
        objects[i].copyModule->deliverText(2, own);
        objects[i].copyModule->deliverInt(3, i + 1);
        objects[i].copyModule->deliverInt(7, copy);
    }
    for (int i = perModule - 1; i >= 0; --i) {
        objects[i].memory->announce(2);
        objects[i].memory2->announce(3);
        objects[i].copyModule->announce(7);
    }
    for (int i = 0; i < perModule; ++i) {
        SCOPED_TRACE(i);
        const std::u16string own = u"object " + std::u16string(1, static_cast<char16_t>(u'A' + i));
        EXPECT_EQ(objects[i].host->transmissions, (Sent{textTransmission(10 + i % 4, own)}));
        EXPECT_EQ(objects[i].host2->transmissions, (Sent{textTransmission(10 + i % 4, own)}));
        EXPECT_EQ(objects[i].hostCopy->transmissions,
                  (Sent{textTransmission(heldText, own), intTransmission(11, i + 1)}));
    }
    // Releasing sends nothing and leaves the others working.
    for (int i = 0; i < perModule; i += 2) {
        objects[i].host->transmissions.clear();
        objects[i].memory.reset();
        EXPECT_TRUE(objects[i].host->transmissions.empty());
    }
    objects[1].memory->deliverBool(4, true);
    objects[1].memory->deliverText(1, u"changed");
    objects[1].memory->announce(4);
    EXPECT_EQ(objects[1].host->transmissions.back(), textTransmission(1, u"object B"));
}
