// The module base and the pins, through probe modules of a library built from
// the same frame, as a host drives them.
#include <cstring>
#include <string>
#include <vector>

#include "LibraryFixture.h"
#include "frame_probe/FrameProbeGui.h"

using namespace mp;
using mphost::boolTransmission;
using mphost::intTransmission;
using mphost::ModuleObject;
using mphost::textTransmission;
using mphost::Transmission;
using Bytes = std::vector<uint8_t>;
using Probe = FrameProbeGui;

namespace {

// GoogleTest builds a new fixture for each test, so a test starts with a fresh probe and an empty
// list of transmissions. The counts expected below, such as 1 for the first announce of counterIn,
// rest on that.
class ProbeModule : public ProbeLibrary {
protected:
    // The base fixture is built first, so factory and host exist when the probe is created from
    // them; the probe, a member of this class, is destroyed before them.
    ProbeModule() : probe(factory, u"Frame Probe", &host) {}

    const std::vector<Transmission>& sent() const { return host.transmissions; }

    ModuleObject probe;
};

int32_t floatBits(float value)
{
    int32_t bits = 0;
    std::memcpy(&bits, &value, 4);
    return bits;
}

}  // namespace

TEST_F(ProbeModule, ReferenceCountingAndInterfaces)
{
    IMpUserInterface* object = probe.get();
    for (const MpGuid* iid : {&MP_IID_UNKNOWN, &MP_IID_USER_INTERFACE}) {
        void* out = nullptr;
        EXPECT_EQ(object->queryInterface(iid, &out), MP_RESULT_OK);
        EXPECT_EQ(out, static_cast<void*>(object));
    }
    EXPECT_EQ(object->addRef(), 4);  // ours, and one from each query
    EXPECT_EQ(object->release(), 3);
    EXPECT_EQ(object->release(), 2);
    EXPECT_EQ(object->release(), 1);
    for (const MpGuid* iid : {&MP_IID_FACTORY, &MP_IID_PIN_HOST}) {
        // A null start would let the check below pass without the query having written anything; a
        // refused query has to clear out itself.
        void* out = stalePointer();
        EXPECT_EQ(object->queryInterface(iid, &out), MP_RESULT_UNSUPPORTED);
        EXPECT_EQ(out, nullptr);
    }
    EXPECT_EQ(object->addRef(), 2);
    EXPECT_EQ(object->release(), 1);
}

TEST_F(ProbeModule, UnusedOperationsAnswerOkAndChangeNothing)
{
    IMpUserInterface* object = probe.get();
    EXPECT_EQ(object->uiOperationA(), MP_RESULT_OK);
    EXPECT_EQ(object->uiOperationB(1, -2, 3), MP_RESULT_OK);
    EXPECT_EQ(object->uiOperationC(), MP_RESULT_OK);
    EXPECT_EQ(object->uiOperationD(-7), MP_RESULT_OK);
    EXPECT_EQ(probe.announce(Probe::counterIn), MP_RESULT_OK);
    EXPECT_EQ(sent(), (std::vector<Transmission>{intTransmission(Probe::counterOut, 1)}));
}

TEST_F(ProbeModule, PinNumbersWithoutAPinFail)
{
    // The lowest int is written as a subtraction because 2147483648 does not fit an int: its
    // negation would have a wider type, and the braced list would no longer have one element type.
    for (int32_t pinId : {0, 1, 6, 99, -1, -6, 2147483647, -2147483647 - 1}) {
        EXPECT_EQ(probe.deliverInt(pinId, 5), MP_RESULT_FAIL) << pinId;
        EXPECT_EQ(probe.announce(pinId), MP_RESULT_FAIL) << pinId;
    }
    EXPECT_TRUE(sent().empty());
}

TEST_F(ProbeModule, DeliveryStoresAndRunsNothing)
{
    EXPECT_EQ(probe.deliverInt(Probe::intIn, 42), MP_RESULT_OK);
    EXPECT_EQ(probe.deliverInt(Probe::intIn, 42), MP_RESULT_OK);  // the same value again
    EXPECT_EQ(probe.deliverInt(Probe::counterIn, 9), MP_RESULT_OK);
    EXPECT_TRUE(sent().empty());
    // The announce that follows sees the delivered value, under a negative number.
    EXPECT_EQ(probe.announce(Probe::intIn), MP_RESULT_OK);
    EXPECT_EQ(sent(), (std::vector<Transmission>{intTransmission(Probe::intOut, 42)}));
}

TEST_F(ProbeModule, EveryAnnounceRunsTheCallback)
{
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(probe.announce(Probe::counterIn), MP_RESULT_OK);
    }
    EXPECT_EQ(sent(),
              (std::vector<Transmission>{intTransmission(Probe::counterOut, 1), intTransmission(Probe::counterOut, 2),
                                         intTransmission(Probe::counterOut, 3)}));
}

TEST_F(ProbeModule, AssignTransmitsOnlyChanges)
{
    // Starting values equal what attach gives: nothing to send.
    for (int32_t pinId : {Probe::intIn, Probe::boolIn, Probe::floatIn, Probe::textIn}) {
        EXPECT_EQ(probe.announce(pinId), MP_RESULT_OK);
    }
    EXPECT_TRUE(sent().empty());

    // The second -1 finds intOut already at -1 and sends nothing, so three assignments give two
    // transmissions. The first is spelled out as four 0xFF bytes to check the sent form without
    // intTransmission.
    probe.setInt(Probe::intIn, -1);
    probe.setInt(Probe::intIn, -1);
    probe.setInt(Probe::intIn, 0);
    EXPECT_EQ(sent(), (std::vector<Transmission>{Transmission{Probe::intOut, {0xFF, 0xFF, 0xFF, 0xFF}, 0},
                                                 intTransmission(Probe::intOut, 0)}));
}

TEST_F(ProbeModule, BooleanDecoding)
{
    struct Case {
        Bytes delivered;
        int32_t heldByte;
    };
    // Four bytes are an integer; any other size keeps the first byte as it is.
    const Case cases[] = {
        {{0x00, 0x01, 0x00, 0x00}, 1},
        {{0x00, 0x00, 0x00, 0x00}, 0},
        {{0x01}, 1},
        {{0x00, 0x01}, 0},
        {{0x02}, 2},
        {{0xFF, 0xFF, 0xFF}, 0xFF},
        {{0x00, 0x00, 0x00, 0x80}, 1},
        {{0x07, 0, 0, 0, 0}, 7},
    };
    for (const Case& c : cases) {
        host.transmissions.clear();
        // Moves boolByteOut to 5 first, so that what the case holds is a change and gets sent.
        // Without it, a case holding the byte already there would send nothing and fail.
        probe.deliverBytes(Probe::boolIn, {0x05});  // a byte no case holds
        probe.announce(Probe::boolIn);
        host.transmissions.clear();
        // Read as an integer, {0x00, 0x01, 0x00, 0x00} is 256 and holds 1 although its first byte
        // is 0; the two bytes {0x00, 0x01} are no integer, so the first byte, 0, is held.
        ASSERT_EQ(probe.deliverBytes(Probe::boolIn, c.delivered), MP_RESULT_OK);
        probe.announce(Probe::boolIn);
        EXPECT_EQ(sent(), (std::vector<Transmission>{intTransmission(Probe::boolByteOut, c.heldByte)}))
            << "delivered " << c.delivered.size() << " bytes";
    }
}

TEST_F(ProbeModule, ScalarsOfTheWrongSizeAreIgnored)
{
    // The int and boolean pins leave their starting values here, so a wrong delivery that reset
    // them or copied part of its bytes would change an output pin and show up in the list.
    probe.setInt(Probe::intIn, 77);
    probe.deliverBytes(Probe::boolIn, {0x01});
    probe.announce(Probe::boolIn);
    host.transmissions.clear();
    const Bytes wrongSizes[] = {{}, {0x01}, {0x01, 0x02, 0x03}, {0x01, 0x02, 0x03, 0x04, 0x05}};
    for (const Bytes& delivered : wrongSizes) {
        EXPECT_EQ(probe.deliverBytes(Probe::intIn, delivered), MP_RESULT_OK);
        EXPECT_EQ(probe.deliverBytes(Probe::floatIn, delivered), MP_RESULT_OK);
        probe.announce(Probe::intIn);
        probe.announce(Probe::floatIn);
    }
    // An empty delivery leaves a boolean as it was.
    EXPECT_EQ(probe.deliverBytes(Probe::boolIn, {}), MP_RESULT_OK);
    probe.announce(Probe::boolIn);
    EXPECT_TRUE(sent().empty());
}

TEST_F(ProbeModule, FloatIsTakenAsFourBytesAndNeverTransmitted)
{
    // Little-endian, these bytes are 0x3F800000, the pattern of 1.0f. The probe reports the
    // pattern as an integer through floatBitsOut, so the check is on exact bits.
    EXPECT_EQ(probe.deliverBytes(Probe::floatIn, {0x00, 0x00, 0x80, 0x3F}), MP_RESULT_OK);
    EXPECT_TRUE(sent().empty());
    probe.announce(Probe::floatIn);
    EXPECT_EQ(sent(), (std::vector<Transmission>{intTransmission(Probe::floatBitsOut, floatBits(1.0f))}));
}

TEST_F(ProbeModule, TextDecoding)
{
    struct Case {
        Bytes delivered;
        std::u16string held;
    };
    // Two bytes make one UTF-16 unit, low byte first: 0x61 0x00 is 'a'. A zero unit inside the
    // text does not end it, so that case gives its length of 3, and the pair 0xD83D 0xDE00 comes
    // back as U+1F600.
    const Case cases[] = {
        {{0x61, 0x00, 0x62, 0x00, 0x63, 0x00}, u"abc"},
        {{0x61, 0x00, 0x62, 0x00, 0x63, 0x00, 0x64}, u"abc"},  // the odd last byte is ignored
        {{0x61, 0x00, 0x00, 0x00, 0x62, 0x00}, std::u16string(u"a\0b", 3)},
        {{0xAC, 0x20, 0x3D, 0xD8, 0x00, 0xDE}, u"\u20AC\U0001F600"},
        {{0x41}, u""},
        {{}, u""},
    };
    probe.setText(Probe::textIn, u"start");
    for (const Case& c : cases) {
        host.transmissions.clear();
        ASSERT_EQ(probe.deliverBytes(Probe::textIn, c.delivered), MP_RESULT_OK);
        probe.announce(Probe::textIn);
        EXPECT_EQ(sent(), (std::vector<Transmission>{textTransmission(Probe::textOut, c.held)}))
            << "delivered " << c.delivered.size() << " bytes";
        // Puts another text between the cases, so that each is a change. The last two both hold
        // the empty text, and the second would otherwise send nothing.
        probe.setText(Probe::textIn, u"other");
    }
}

TEST_F(ProbeModule, LongTextIsKeptWhole)
{
    std::u16string text;
    for (int i = 0; i < 20000; ++i) {
        // The values reach 19999 * 7 + 1 = 139994 and wrap at 65536 in the cast, so the text also
        // has surrogate halves without a partner, which have to come through unchanged.
        text.push_back(static_cast<char16_t>(i * 7 + 1));
    }
    probe.setText(Probe::textIn, text);
    ASSERT_EQ(sent().size(), 1u);
    EXPECT_EQ(sent()[0], textTransmission(Probe::textOut, text));
}

TEST_F(ProbeModule, AssigningAPinFromItselfChangesNothing)
{
    probe.deliverText(Probe::selfAssignIn, u"same");
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(probe.announce(Probe::selfAssignIn), MP_RESULT_OK);
    }
    EXPECT_TRUE(sent().empty());
}

TEST_F(ProbeModule, FirstPinUnderANumberWinsAndTheSecondStillTransmits)
{
    EXPECT_EQ(probe.announce(Probe::duplicateNumber), MP_RESULT_OK);
    EXPECT_EQ(sent(), (std::vector<Transmission>{intTransmission(Probe::duplicateOut, 1)}));
    // The shadowed second pin, assigned by another pin's callback, sends under
    // the shared number.
    host.transmissions.clear();
    probe.setInt(Probe::assignShadowedIn, 31);
    EXPECT_EQ(sent(), (std::vector<Transmission>{intTransmission(Probe::duplicateNumber, 31)}));
}

TEST_F(ProbeModule, PinWithoutCallbackTakesValuesAndAnnouncesNothing)
{
    EXPECT_EQ(probe.deliverInt(Probe::silentIn, 3), MP_RESULT_OK);
    // OK, not FAIL: a missing callback is no failure, unlike a number without a pin.
    EXPECT_EQ(probe.announce(Probe::silentIn), MP_RESULT_OK);
    EXPECT_TRUE(sent().empty());
}

TEST_F(ProbeModule, FailureInsideACallbackAnswersFailAndKeepsEarlierWrites)
{
    probe.deliverInt(Probe::throwingIn, 12);
    // The callback's write to intOut was sent before it failed and is not taken back; the failure
    // itself reaches the host as a result code.
    EXPECT_EQ(probe.announce(Probe::throwingIn), MP_RESULT_FAIL);
    EXPECT_EQ(sent(), (std::vector<Transmission>{intTransmission(Probe::intOut, 12)}));
    // The object is still whole.
    host.transmissions.clear();
    probe.setInt(Probe::counterIn, 0);
    EXPECT_EQ(sent(), (std::vector<Transmission>{intTransmission(Probe::counterOut, 1)}));
}

TEST_F(ProbeModule, MalformedDeliveriesAreRefusedAndChangeNothing)
{
    probe.setText(Probe::textIn, u"kept");
    host.transmissions.clear();
    IMpUserInterface* object = probe.get();
    const uint8_t bytes[4] = {1, 2, 3, 4};
    EXPECT_EQ(object->deliverPinValue(Probe::textIn, 0, -2, bytes), MP_RESULT_FAIL);
    EXPECT_EQ(object->deliverPinValue(Probe::textIn, 0, 4, nullptr), MP_RESULT_FAIL);
    // Four bytes are the right size for this pin, so the negative sign alone is what gets refused.
    EXPECT_EQ(object->deliverPinValue(Probe::intIn, 0, -4, bytes), MP_RESULT_FAIL);
    for (int32_t size : {1, 2, 3}) {  // any positive size without data
        EXPECT_EQ(object->deliverPinValue(Probe::boolIn, 0, size, nullptr), MP_RESULT_FAIL) << size;
        EXPECT_EQ(object->deliverPinValue(Probe::textIn, 0, size, nullptr), MP_RESULT_FAIL) << size;
    }
    // Null data is accepted together with size 0. textOut still holds "kept", so the announce
    // below sends the change to the empty text.
    EXPECT_EQ(object->deliverPinValue(Probe::textIn, 0, 0, nullptr), MP_RESULT_OK);  // the empty text
    probe.announce(Probe::textIn);
    EXPECT_EQ(sent(), (std::vector<Transmission>{textTransmission(Probe::textOut, u"")}));
}

TEST_F(ProbeModule, VoiceIsIgnored)
{
    IMpUserInterface* object = probe.get();
    const Bytes value = mphost::intBytes(8);
    EXPECT_EQ(object->deliverPinValue(Probe::intIn, 3, 4, value.data()), MP_RESULT_OK);
    // This announce under -9 reads what was delivered under 3: a pin holds one value, not one for
    // each voice.
    EXPECT_EQ(object->announcePinUpdate(Probe::intIn, -9), MP_RESULT_OK);
    EXPECT_EQ(sent(), (std::vector<Transmission>{intTransmission(Probe::intOut, 8)}));
}

TEST_F(ProbeLibrary, ObjectsShareNoPinValues)
{
    ModuleObject first(factory, u"Frame Probe", &host);
    // Declared before the object that uses it, so that it is destroyed after it.
    mphost::RecordingPinHost otherHost;
    ModuleObject second(factory, u"Frame Probe", &otherHost);
    first.deliverInt(FrameProbeGui::intIn, 5);
    second.announce(FrameProbeGui::intIn);
    first.announce(FrameProbeGui::intIn);
    EXPECT_TRUE(otherHost.transmissions.empty());
    EXPECT_EQ(host.transmissions, (std::vector<Transmission>{intTransmission(FrameProbeGui::intOut, 5)}));
}

TEST_F(ProbeLibrary, PinsWhoseNumbersCollideAreEachFound)
{
    ModuleObject colliding(factory, u"Frame Colliding", &host);
    // With pin * 10 + value no two deliveries in the loops are alike, so each one changes the
    // output pin and is sent: a pin numbered 7 would give 71, then 72.
    for (int32_t value = 1; value <= 2; ++value) {
        for (int32_t pin : FrameCollidingGui::inputs) {
            host.transmissions.clear();
            ASSERT_EQ(colliding.deliverInt(pin, pin * 10 + value), MP_RESULT_OK) << pin;
            ASSERT_EQ(colliding.announce(pin), MP_RESULT_OK) << pin;
            EXPECT_EQ(host.transmissions,
                      (std::vector<Transmission>{intTransmission(FrameCollidingGui::output, pin * 10 + value)}));
        }
    }
    EXPECT_EQ(colliding.announce(FrameCollidingGui::output), MP_RESULT_OK);
    // Numbers on the same place that no pin has.
    for (int32_t absent : {81, 97, -15, -31}) {
        EXPECT_EQ(colliding.deliverInt(absent, 1), MP_RESULT_FAIL) << absent;
        EXPECT_EQ(colliding.announce(absent), MP_RESULT_FAIL) << absent;
    }
}
