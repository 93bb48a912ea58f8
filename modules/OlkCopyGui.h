// "My OLK Modulator Copy": keeps a held copy of one text and four integers.
// Command 5 copies the live values into the held pins, 10 pastes them back,
// 0 only clears the pasted flag.
#pragma once

#include <string>

#include "../frame/MpGuiBase.h"
#include "../frame/MpGuiPin.h"

class OlkCopyGui final : public MpGuiBase {
public:
    explicit OlkCopyGui(mp::IMpUnknown* host);

private:
    ~OlkCopyGui() override = default;

    void onCommand();
    void copyLiveToHeld();
    void pasteHeldToLive();

    MpGuiPin<std::wstring> heldText;     // 10
    MpGuiPin<int> heldValue0;            // 11
    MpGuiPin<int> heldValue1;            // 12
    MpGuiPin<int> heldValue2;            // 13
    MpGuiPin<int> heldValue3;            // 14
    MpGuiPin<std::wstring> pasteTarget;  // 1: written by a paste, never read
    MpGuiPin<std::wstring> copySource;   // 2: read by a copy, never written
    MpGuiPin<int> liveValue0;            // 3
    MpGuiPin<int> liveValue1;            // 4
    MpGuiPin<int> liveValue2;            // 5
    MpGuiPin<int> liveValue3;            // 6
    MpGuiPin<int> command;               // 7: 5 copy, 10 paste, 0 flag reset
    MpGuiPin<bool> pastedFlag;           // 8: set by a paste, cleared otherwise
    MpGuiPin<float> spareFloat;          // 9: neither read nor written
};
