// "My OLK TxMemory2": the text memory with the text to store and the recalled
// text on two separate pins.
#pragma once

#include <string>

#include "../frame/MpGuiBase.h"
#include "../frame/MpGuiPin.h"

class OlkTxmemory2Gui final : public MpGuiBase {
public:
    static constexpr const mp::MpChar* uniqueId = u"My OLK TxMemory2";

    // The numbers hosts address the pins by.
    struct PinNumber {
        enum : int32_t {
            recallTarget = 1,  // written by a recall only
            storeSource = 2,   // read by a store only
            storeTrigger = 3,
            spareFlag = 4,  // never read
            recallTrigger = 5,
            selector = 6,  // 0 to 3 pick a stored text
            storedText0 = 10,
            storedText1 = 11,
            storedText2 = 12,
            storedText3 = 13,
        };
    };

    explicit OlkTxmemory2Gui(mp::IMpUnknown* host);

private:
    ~OlkTxmemory2Gui() override = default;

    void onStore();
    void onRecall();
    // The stored text the selector picks, or null.
    MpGuiPin<std::wstring>* selectedText();

    MpGuiPin<std::wstring> storedText0;
    MpGuiPin<std::wstring> storedText1;
    MpGuiPin<std::wstring> storedText2;
    MpGuiPin<std::wstring> storedText3;
    MpGuiPin<std::wstring> recallTarget;
    MpGuiPin<std::wstring> storeSource;
    MpGuiPin<bool> storeTrigger;
    MpGuiPin<bool> spareFlag;
    MpGuiPin<bool> recallTrigger;
    MpGuiPin<int> selector;
};
