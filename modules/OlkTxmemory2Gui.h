// "My OLK TxMemory2": the text memory with the text to store and the recalled
// text on two separate pins.
#pragma once

#include <string>

#include "../frame/MpGuiBase.h"
#include "../frame/MpGuiPin.h"

class OlkTxmemory2Gui final : public MpGuiBase {
public:
    explicit OlkTxmemory2Gui(mp::IMpUnknown* host);

private:
    ~OlkTxmemory2Gui() override = default;

    void onStore();
    void onRecall();
    // The stored text the selector picks (pins 10 to 13), or null.
    MpGuiPin<std::wstring>* selectedText();

    MpGuiPin<std::wstring> storedText0;   // 10
    MpGuiPin<std::wstring> storedText1;   // 11
    MpGuiPin<std::wstring> storedText2;   // 12
    MpGuiPin<std::wstring> storedText3;   // 13
    MpGuiPin<std::wstring> recallTarget;  // 1: written by a recall only
    MpGuiPin<std::wstring> storeSource;   // 2: read by a store only
    MpGuiPin<bool> storeTrigger;          // 3
    MpGuiPin<bool> spareFlag;             // 4: never read
    MpGuiPin<bool> recallTrigger;         // 5
    MpGuiPin<int> selector;               // 6: 0 to 3 pick a stored text
};
