// "My OLK Modulator Copy" through the loaded library.
#include <climits>
#include <string>
#include <vector>

#include "LibraryFixture.h"
#include "modules/OlkCopyGui.h"
#include "modules/OlkTxmemory2Gui.h"
#include "modules/OlkTxmemoryGui.h"

using namespace mp;
using mphost::boolTransmission;
using mphost::intTransmission;
using mphost::ModuleObject;
using mphost::textTransmission;
using mphost::Transmission;
using Sent = std::vector<Transmission>;

namespace {

using P = OlkCopyGui::PinNumber;
// The command values as the module's rules give them, not from its code.
constexpr int32_t copy = 5;
constexpr int32_t paste = 10;
constexpr int32_t flagReset = 0;

// The base class is constructed before the module member and destroyed after it, so the factory
// and the host exist for as long as the module uses them.
class CopyModule : public ModulesLibrary {
protected:
    CopyModule() : module(factory, OlkCopyGui::uniqueId, &host) {}

    const Sent& sent() const { return host.transmissions; }

    // Delivers and announces one command and returns what that command alone made the module send.
    // The record is cleared first, so anything sent earlier is gone after a call. The result is a
    // copy, which the next run cannot change, whereas sent() refers to the live record.
    Sent run(int32_t commandValue)
    {
        host.transmissions.clear();
        EXPECT_EQ(module.setInt(P::command, commandValue), MP_RESULT_OK);
        return host.transmissions;
    }

    // Gives the live pins values that all differ from the held ones.
    void deliverLiveValues(const std::u16string& text, int32_t base)
    {
        module.deliverText(P::copySource, text);
        // Relies on the four live value pins having consecutive numbers: base 100 puts 100, 101,
        // 102 and 103 on liveValue0 to liveValue3.
        for (int32_t i = 0; i < 4; ++i) {
            module.deliverInt(P::liveValue0 + i, base + i);
        }
    }

    ModuleObject module;
};

}  // namespace

TEST_F(CopyModule, NewModuleHasPinsOneToFourteenAndSendsNothing)
{
    // The range runs past both ends of the pin table, so negative numbers, 0 and the numbers just
    // above the last pin must all be refused with MP_RESULT_FAIL.
    for (int32_t pinId = -2; pinId <= 20; ++pinId) {
        const int32_t expected = (pinId >= P::pasteTarget && pinId <= P::heldValue3) ? MP_RESULT_OK : MP_RESULT_FAIL;
        EXPECT_EQ(module.announce(pinId), expected) << pinId;
    }
    // Every held pin equals its source and the flag is already false.
    EXPECT_EQ(run(copy), Sent{});
    EXPECT_EQ(run(flagReset), Sent{});
}

TEST_F(CopyModule, CopyPasteAndFlagResetSendOnlyWhatChanged)
{
    // Live values 1 and 2 stay at 0 and so equal their held pins, which is why the copy below
    // sends the text and only two numbers. The -1 is expected as four raw 0xFF bytes, which pins
    // down its two's complement form.
    module.deliverText(P::copySource, u"abc");
    module.deliverInt(P::liveValue0, 7);
    module.deliverInt(P::liveValue3, -1);
    EXPECT_EQ(run(copy), (Sent{textTransmission(P::heldText, u"abc"), intTransmission(P::heldValue0, 7),
                               Transmission{P::heldValue3, {0xFF, 0xFF, 0xFF, 0xFF}, 0}}));
    // Pins 3 to 6 already equal the held values.
    EXPECT_EQ(run(paste), (Sent{textTransmission(P::pasteTarget, u"abc"), boolTransmission(P::pastedFlag, 1)}));
    // The targets and the flag already hold what this paste would write, so it sends nothing.
    // After the flag reset the next paste sends the flag alone, since only that differs again.
    EXPECT_EQ(run(paste), Sent{});
    EXPECT_EQ(run(flagReset), (Sent{boolTransmission(P::pastedFlag, 0)}));
    EXPECT_EQ(run(flagReset), Sent{});
    EXPECT_EQ(run(paste), (Sent{boolTransmission(P::pastedFlag, 1)}));
    // A copy after a paste clears the flag after any held pin that changed.
    module.deliverInt(P::liveValue1, 40);
    EXPECT_EQ(run(copy), (Sent{intTransmission(P::heldValue1, 40), boolTransmission(P::pastedFlag, 0)}));
}

// Before each command all five live values are changed, so no value is left out as equal and the
// full order shows: text, the four numbers, then the flag. The first copy sends no flag because it
// is still false. The paste brings back 100 to 103 over the live 200 to 203, which proves that it
// reads the held pins.
TEST_F(CopyModule, AllFiveValuesMoveInStepOrder)
{
    deliverLiveValues(u"live text", 100);
    EXPECT_EQ(run(copy), (Sent{textTransmission(P::heldText, u"live text"), intTransmission(P::heldValue0, 100),
                               intTransmission(P::heldValue1, 101), intTransmission(P::heldValue2, 102),
                               intTransmission(P::heldValue3, 103)}));
    deliverLiveValues(u"changed", 200);
    EXPECT_EQ(run(paste), (Sent{textTransmission(P::pasteTarget, u"live text"), intTransmission(P::liveValue0, 100),
                                intTransmission(P::liveValue1, 101), intTransmission(P::liveValue2, 102),
                                intTransmission(P::liveValue3, 103), boolTransmission(P::pastedFlag, 1)}));
    deliverLiveValues(u"again", 300);
    EXPECT_EQ(run(copy), (Sent{textTransmission(P::heldText, u"again"), intTransmission(P::heldValue0, 300),
                               intTransmission(P::heldValue1, 301), intTransmission(P::heldValue2, 302),
                               intTransmission(P::heldValue3, 303), boolTransmission(P::pastedFlag, 0)}));
}

TEST_F(CopyModule, PasteWritesWhatTheHostDeliveredToTheHeldPins)
{
    module.deliverText(P::heldText, u"held");
    for (int32_t i = 0; i < 4; ++i) {
        // Gives the held pins -10, -20, -30 and -40. No copy command has run, so the paste can
        // only take these from the host's own deliveries.
        module.deliverInt(P::heldValue0 + i, -10 * (i + 1));
    }
    module.deliverInt(P::liveValue0 + 1, -20);  // already equal: left out
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(run(paste), (Sent{textTransmission(P::pasteTarget, u"held"), intTransmission(P::liveValue0, -10),
                                intTransmission(P::liveValue2, -30), intTransmission(P::liveValue3, -40),
                                boolTransmission(P::pastedFlag, 1)}));
}

TEST_F(CopyModule, TextRunsFromPinTwoThroughTheHeldCopyToPinOne)
{
    // Three different states of the text are kept apart here: pin 1 starts as "one", the copy
    // takes "two" from pin 2, and only the paste replaces pin 1.
    module.deliverText(P::pasteTarget, u"one");
    module.deliverText(P::copySource, u"two");
    EXPECT_EQ(run(copy), (Sent{textTransmission(P::heldText, u"two")}));
    EXPECT_EQ(run(paste), (Sent{textTransmission(P::pasteTarget, u"two"), boolTransmission(P::pastedFlag, 1)}));
    // Pin 2 kept its text: a copy has nothing new to hold.
    EXPECT_EQ(run(copy), (Sent{boolTransmission(P::pastedFlag, 0)}));
}

TEST_F(CopyModule, OtherCommandsAndOtherPinsDoNothing)
{
    // The live pins differ from the held ones and the flag is set, so a copy, a paste or a flag
    // reset started by a wrong value would each show up as a transmission.
    deliverLiveValues(u"pending", 1);
    module.deliverBool(P::pastedFlag, true);
    // Includes the direct neighbours of 5 and 10, their negatives, their sum 15 and both ends of
    // the int32_t range, so a match by range, by absolute value or by bits would be caught.
    for (int32_t value : {1, 4, 6, 9, 11, -5, -10, 15, INT_MAX, INT_MIN}) {
        EXPECT_EQ(run(value), Sent{}) << value;
    }
    // The last run cleared the record and sent nothing, so whatever is found after this loop was
    // caused by announcing a pin other than the command.
    for (int32_t pinId = P::pasteTarget; pinId <= P::heldValue3; ++pinId) {
        if (pinId != P::command) {
            EXPECT_EQ(module.announce(pinId), MP_RESULT_OK);
        }
    }
    EXPECT_TRUE(sent().empty());
}

TEST_F(CopyModule, CommandRunsOnTheAnnounceNotOnDelivery)
{
    deliverLiveValues(u"x", 1);
    module.deliverText(P::pasteTarget, u"old");
    // The second delivery replaces the first before any announce. Had the copy run on delivery,
    // the held text would be "x" and the paste would send "x" instead of the empty text.
    module.deliverInt(P::command, copy);
    module.deliverInt(P::command, paste);
    EXPECT_TRUE(sent().empty());
    module.announce(P::command);  // the held paste: everything held is still empty or 0
    EXPECT_EQ(sent(), (Sent{textTransmission(P::pasteTarget, u""), intTransmission(P::liveValue0, 0),
                            intTransmission(P::liveValue1, 0), intTransmission(P::liveValue2, 0),
                            intTransmission(P::liveValue3, 0), boolTransmission(P::pastedFlag, 1)}));
}

TEST_F(CopyModule, FlagHoldingAnotherByteIsRewritten)
{
    struct Case {
        int32_t command;
        uint8_t flag;
    };
    for (const Case& c : {Case{copy, 0}, Case{flagReset, 0}, Case{paste, 1}}) {
        // 0x02 is neither of the bytes the module writes. A paste must still send 1, although 2
        // also counts as true, so the comparison has to be on the exact byte. Nothing else differs
        // between live and held pins, so the flag is the only transmission.
        module.deliverBytes(P::pastedFlag, {0x02});
        EXPECT_EQ(run(c.command), (Sent{boolTransmission(P::pastedFlag, c.flag)})) << c.command;
    }
}

TEST_F(CopyModule, SpareFloatIsHeldAndNeverSent)
{
    EXPECT_EQ(module.deliverFloat(P::spareFloat, 2.5f), MP_RESULT_OK);
    EXPECT_EQ(module.announce(P::spareFloat), MP_RESULT_OK);
    run(copy);
    run(paste);
    for (const Transmission& t : sent()) {
        EXPECT_NE(t.pinId, P::spareFloat);
    }
}

TEST_F(ModulesLibrary, ManyObjectsOfEveryModuleShareNoState)
{
    constexpr int perModule = 12;
    // Each object is given a plain pointer to its host. Members are destroyed in reverse order of
    // declaration, so with the host declared before its object the object goes first and never
    // outlives it.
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
        d.memory = std::make_unique<ModuleObject>(factory, OlkTxmemoryGui::uniqueId, d.host.get());
        d.memory2 = std::make_unique<ModuleObject>(factory, OlkTxmemory2Gui::uniqueId, d.host2.get());
        d.copyModule = std::make_unique<ModuleObject>(factory, OlkCopyGui::uniqueId, d.hostCopy.get());
    }
    using M = OlkTxmemoryGui::PinNumber;
    using M2 = OlkTxmemory2Gui::PinNumber;
    // Interleaved: every object gets values of its own before any reacts.
    for (int i = 0; i < perModule; ++i) {
        // Gives "object A" for i = 0 up to "object L" for i = 11, so a text that turns up at the
        // wrong host names the object it came from.
        const std::u16string own = u"object " + std::u16string(1, static_cast<char16_t>(u'A' + i));
        objects[i].memory->deliverText(M::liveText, own);
        objects[i].memory->deliverInt(M::selector, i % 4);
        objects[i].memory->deliverBool(M::storeTrigger, true);
        objects[i].memory2->deliverText(M2::storeSource, own);
        objects[i].memory2->deliverInt(M2::selector, i % 4);
        objects[i].memory2->deliverBool(M2::storeTrigger, true);
        objects[i].copyModule->deliverText(P::copySource, own);
        // i + 1 keeps the number away from 0, which the held pin starts with and which a copy
        // would therefore not send.
        objects[i].copyModule->deliverInt(P::liveValue0, i + 1);
        objects[i].copyModule->deliverInt(P::command, copy);
    }
    // The announces run in the opposite order to the deliveries. If objects shared state, the
    // values of the last one delivered would appear in the others.
    for (int i = perModule - 1; i >= 0; --i) {
        objects[i].memory->announce(M::storeTrigger);
        objects[i].memory2->announce(M2::storeTrigger);
        objects[i].copyModule->announce(P::command);
    }
    for (int i = 0; i < perModule; ++i) {
        SCOPED_TRACE(i);
        const std::u16string own = u"object " + std::u16string(1, static_cast<char16_t>(u'A' + i));
        // The selector picks the slot: object 6 has selector 2 and must send "object G" on
        // storedText0 + 2, and nothing else.
        EXPECT_EQ(objects[i].host->transmissions, (Sent{textTransmission(M::storedText0 + i % 4, own)}));
        EXPECT_EQ(objects[i].host2->transmissions, (Sent{textTransmission(M2::storedText0 + i % 4, own)}));
        EXPECT_EQ(objects[i].hostCopy->transmissions,
                  (Sent{textTransmission(P::heldText, own), intTransmission(P::heldValue0, i + 1)}));
    }
    // Releasing sends nothing and leaves the others working.
    for (int i = 0; i < perModule; i += 2) {
        // Clearing first leaves only what the release itself might send. Just the even-numbered
        // memory objects go; object 1 is used below.
        objects[i].host->transmissions.clear();
        objects[i].memory.reset();
        EXPECT_TRUE(objects[i].host->transmissions.empty());
    }
    // Object 1 stored "object B" in slot 1. The live text is changed before the recall, so getting
    // the old text back shows that its slot survived the release of its neighbours. The record
    // still holds the earlier store, hence back().
    objects[1].memory->deliverBool(M::recallTrigger, true);
    objects[1].memory->deliverText(M::liveText, u"changed");
    objects[1].memory->announce(M::recallTrigger);
    EXPECT_EQ(objects[1].host->transmissions.back(), textTransmission(M::liveText, u"object B"));
}
