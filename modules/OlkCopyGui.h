// "My OLK Modulator Copy": keeps a held copy of one text and four integers.
// Command 5 copies the live values into the held pins, 10 pastes them back,
// 0 only clears the pasted flag.
#pragma once

#include <string>

#include "../frame/MpGuiBase.h"
#include "../frame/MpGuiPin.h"

class OlkCopyGui final : public MpGuiBase {
public:
    static constexpr const mp::MpChar* uniqueId = u"My OLK Modulator Copy";

    // The numbers hosts address the pins by.
    struct PinNumber {
        enum : int32_t {
            pasteTarget = 1,  // written by a paste, never read
            copySource = 2,   // read by a copy, never written
            liveValue0 = 3,
            liveValue1 = 4,
            liveValue2 = 5,
            liveValue3 = 6,
            command = 7,     // 5 copy, 10 paste, 0 flag reset
            pastedFlag = 8,  // set by a paste, cleared otherwise
            spareFloat = 9,  // neither read nor written
            heldText = 10,
            heldValue0 = 11,
            heldValue1 = 12,
            heldValue2 = 13,
            heldValue3 = 14,
        };
    };

    // The values of the command pin that do something.
    struct Command {
        enum : int32_t { flagReset = 0, copy = 5, paste = 10 };
    };

    explicit OlkCopyGui(mp::IMpUnknown* host);

private:
    ~OlkCopyGui() override = default;

    void onCommand();
    void copyLiveToHeld();
    void pasteHeldToLive();

    MpGuiPin<std::wstring> heldText;
    MpGuiPin<int> heldValue0;
    MpGuiPin<int> heldValue1;
    MpGuiPin<int> heldValue2;
    MpGuiPin<int> heldValue3;
    MpGuiPin<std::wstring> pasteTarget;
    MpGuiPin<std::wstring> copySource;
    MpGuiPin<int> liveValue0;
    MpGuiPin<int> liveValue1;
    MpGuiPin<int> liveValue2;
    MpGuiPin<int> liveValue3;
    MpGuiPin<int> command;
    MpGuiPin<bool> pastedFlag;
    MpGuiPin<float> spareFloat;
};
