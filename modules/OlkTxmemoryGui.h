// "My OLK TxMemory": four stored texts and one working text. A store trigger
// copies the working text into the stored text the selector picks; a recall
// trigger copies the selected stored text back into the working text.
#pragma once

#include <string>

#include "../frame/MpGuiBase.h"
#include "../frame/MpGuiPin.h"

class OlkTxmemoryGui final : public MpGuiBase {
public:
    static constexpr const mp::MpChar* uniqueId = u"My OLK TxMemory";

    // The numbers hosts address the pins by.
    struct PinNumber {
        enum : int32_t {
            liveText = 1,  // read by a store, written by a recall
            storeTrigger = 2,
            spareFlag = 3,  // never read
            recallTrigger = 4,
            selector = 5,  // 0 to 3 pick a stored text
            storedText0 = 10,
            storedText1 = 11,
            storedText2 = 12,
            storedText3 = 13,
        };
    };

    explicit OlkTxmemoryGui(mp::IMpUnknown* host);

private:
    ~OlkTxmemoryGui() override = default;

    void onStore();
    void onRecall();
    // The stored text the selector picks, or null.
    MpGuiPin<std::wstring>* selectedText();

    MpGuiPin<std::wstring> storedText0;
    MpGuiPin<std::wstring> storedText1;
    MpGuiPin<std::wstring> storedText2;
    MpGuiPin<std::wstring> storedText3;
    MpGuiPin<std::wstring> liveText;
    MpGuiPin<bool> storeTrigger;
    MpGuiPin<bool> spareFlag;
    MpGuiPin<bool> recallTrigger;
    MpGuiPin<int> selector;
};
