// A test module that makes every frame behaviour visible to a host: each
// input pin's announce echoes what the pin holds to an output pin.
#pragma once

#include <string>

#include "../../frame/MpGuiBase.h"
#include "../../frame/MpGuiPin.h"

class FrameProbeGui final : public MpGuiBase {
public:
    // Pin numbers; outputs are the input's number + 100 where one exists.
    enum : int32_t {
        intIn = -5,
        boolIn = 2,
        floatIn = 3,
        textIn = 4,
        counterIn = 5,
        duplicateNumber = 7,
        assignShadowedIn = 8,
        selfAssignIn = 9,
        throwingIn = 11,
        silentIn = 13,
        intOut = 105,        // the int delivered to intIn
        boolByteOut = 102,   // the byte boolIn holds, as an int
        floatBitsOut = 103,  // the bits floatIn holds, as an int
        textOut = 104,       // the text textIn holds
        counterOut = 106,    // how many times counterIn was announced
        duplicateOut = 107,  // 1 when the first pin under 7 ran, 2 the second
    };

    explicit FrameProbeGui(mp::IMpUnknown* host);

private:
    ~FrameProbeGui() override = default;

    void echoInt() { intOutPin.assign(intInPin); }
    void echoBoolByte() { boolByteOutPin.assign(static_cast<int32_t>(boolInPin.currentValue())); }
    void echoFloatBits();
    void echoText() { textOutPin.assign(textInPin); }
    void countAnnounce() { counterOutPin.assign(counterOutPin.currentValue() + 1); }
    void markFirstDuplicate() { duplicateOutPin.assign(1); }
    void markSecondDuplicate() { duplicateOutPin.assign(2); }
    void assignShadowed() { duplicateSecondPin.assign(assignShadowedInPin); }
    void assignSelf() { selfAssignInPin.assign(selfAssignInPin); }
    void throwOutOfMemory();

    MpGuiPin<int> intInPin;
    MpGuiPin<bool> boolInPin;
    MpGuiPin<float> floatInPin;
    MpGuiPin<std::wstring> textInPin;
    MpGuiPin<int> counterInPin;
    MpGuiPin<int> duplicateFirstPin;
    MpGuiPin<int> duplicateSecondPin;
    MpGuiPin<int> assignShadowedInPin;
    MpGuiPin<std::wstring> selfAssignInPin;
    MpGuiPin<int> throwingInPin;
    MpGuiPin<int> silentInPin;
    MpGuiPin<int> intOutPin;
    MpGuiPin<int> boolByteOutPin;
    MpGuiPin<int> floatBitsOutPin;
    MpGuiPin<std::wstring> textOutPin;
    MpGuiPin<int> counterOutPin;
    MpGuiPin<int> duplicateOutPin;
};

// A module whose constructor throws something that is not a std::exception,
// after its base part was built.
class FrameThrowingGui final : public MpGuiBase {
public:
    explicit FrameThrowingGui(mp::IMpUnknown* host);

private:
    ~FrameThrowingGui() override = default;
};

// A module whose pin numbers all fall on the same place of its pin table, so
// that every lookup but the first walks past other pins. Announcing an input
// copies its value to the output.
class FrameCollidingGui final : public MpGuiBase {
public:
    static constexpr int32_t inputs[] = {1, 17, 33, 49};
    static constexpr int32_t output = 65;

    explicit FrameCollidingGui(mp::IMpUnknown* host);

private:
    ~FrameCollidingGui() override = default;

    void echo0() { outPin.assign(inPins[0]); }
    void echo1() { outPin.assign(inPins[1]); }
    void echo2() { outPin.assign(inPins[2]); }
    void echo3() { outPin.assign(inPins[3]); }

    MpGuiPin<int> inPins[4];
    MpGuiPin<int> outPin;
};
