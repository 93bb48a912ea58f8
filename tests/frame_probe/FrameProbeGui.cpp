/*
 * Registers three test modules with the factory and wires their pins. Registration runs while the
 * library's static objects are initialised, so a host can create the modules by id afterwards.
 * Each constructor attaches its pins to a number and, for inputs that react, a callback; those
 * callbacks assign to a pin, which is how a host observes the frame's behaviour.
 */
#include "FrameProbeGui.h"

#include <cstring>
#include <new>

#include "../../frame/MpFactory.h"

namespace {
// The initialiser is there for its call; the int is never read, hence the attribute.
[[maybe_unused]] const int probeRegistration = registerGuiModule(u"Frame Probe", &createGuiModule<FrameProbeGui>);
[[maybe_unused]] const int throwingRegistration =
    registerGuiModule(u"Frame Throwing", &createGuiModule<FrameThrowingGui>);
[[maybe_unused]] const int collidingRegistration =
    registerGuiModule(u"Frame Colliding", &createGuiModule<FrameCollidingGui>);
}  // namespace

FrameCollidingGui::FrameCollidingGui(mp::IMpUnknown* host) : MpGuiBase(host)
{
    const PinCallback echoes[] = {pinCallback(&FrameCollidingGui::echo0), pinCallback(&FrameCollidingGui::echo1),
                                  pinCallback(&FrameCollidingGui::echo2), pinCallback(&FrameCollidingGui::echo3)};
    // The numbers 1, 17, 33 and 49 lie 16 apart, as does the output, 65.
    for (int i = 0; i < 4; ++i) {
        inPins[i].attach(this, inputs[i], echoes[i]);
    }
    outPin.attach(this, output, nullptr);
}

FrameProbeGui::FrameProbeGui(mp::IMpUnknown* host) : MpGuiBase(host)
{
    intInPin.attach(this, intIn, pinCallback(&FrameProbeGui::echoInt));
    boolInPin.attach(this, boolIn, pinCallback(&FrameProbeGui::echoBoolByte));
    floatInPin.attach(this, floatIn, pinCallback(&FrameProbeGui::echoFloatBits));
    textInPin.attach(this, textIn, pinCallback(&FrameProbeGui::echoText));
    counterInPin.attach(this, counterIn, pinCallback(&FrameProbeGui::countAnnounce));
    // Two pins share number 7; duplicateOut reports 1 or 2 for the callback that ran.
    duplicateFirstPin.attach(this, duplicateNumber, pinCallback(&FrameProbeGui::markFirstDuplicate));
    duplicateSecondPin.attach(this, duplicateNumber, pinCallback(&FrameProbeGui::markSecondDuplicate));
    assignShadowedInPin.attach(this, assignShadowedIn, pinCallback(&FrameProbeGui::assignShadowed));
    selfAssignInPin.attach(this, selfAssignIn, pinCallback(&FrameProbeGui::assignSelf));
    throwingInPin.attach(this, throwingIn, pinCallback(&FrameProbeGui::throwOutOfMemory));
    silentInPin.attach(this, silentIn, nullptr);
    intOutPin.attach(this, intOut, nullptr);
    boolByteOutPin.attach(this, boolByteOut, nullptr);
    floatBitsOutPin.attach(this, floatBitsOut, nullptr);
    textOutPin.attach(this, textOut, nullptr);
    counterOutPin.attach(this, counterOut, nullptr);
    duplicateOutPin.attach(this, duplicateOut, nullptr);
}

void FrameProbeGui::echoFloatBits()
{
    int32_t bits = 0;
    const float value = floatInPin.currentValue();
    // Copies the representation instead of converting: 1.5 arrives as 0x3FC00000, not as 1.
    std::memcpy(&bits, &value, 4);
    floatBitsOutPin.assign(bits);
}

void FrameProbeGui::throwOutOfMemory()
{
    // Assigned before the throw, so the callback fails with an output already changed.
    intOutPin.assign(throwingInPin);
    throw std::bad_alloc();
}

FrameThrowingGui::FrameThrowingGui(mp::IMpUnknown* host) : MpGuiBase(host)
{
    // An int, so only a catch-all or a handler for int stops it.
    throw 42;
}
