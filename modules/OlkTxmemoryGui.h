// "My OLK TxMemory": four stored texts and one working text. A store trigger
// copies the working text into the stored text the selector picks; a recall
// trigger copies the selected stored text back into the working text.
#pragma once

#include <string>

#include "../frame/MpGuiBase.h"
#include "../frame/MpGuiPin.h"

class OlkTxmemoryGui final : public MpGuiBase {
public:
    explicit OlkTxmemoryGui(mp::IMpUnknown* host);

private:
    ~OlkTxmemoryGui() override = default;

    void onStore();
    void onRecall();
    // The stored text the selector picks (pins 10 to 13), or null.
    MpGuiPin<std::wstring>* selectedText();

    MpGuiPin<std::wstring> storedText0;  // 10
    MpGuiPin<std::wstring> storedText1;  // 11
    MpGuiPin<std::wstring> storedText2;  // 12
    MpGuiPin<std::wstring> storedText3;  // 13
    MpGuiPin<std::wstring> liveText;     // 1: read by a store, written by a recall
    MpGuiPin<bool> storeTrigger;         // 2
    MpGuiPin<bool> spareFlag;            // 3: never read
    MpGuiPin<bool> recallTrigger;        // 4
    MpGuiPin<int> selector;              // 5: 0 to 3 pick a stored text
};
