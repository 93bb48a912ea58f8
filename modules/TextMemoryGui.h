// The text memory behind "My OLK TxMemory" and "My OLK TxMemory2": four
// stored texts, a selector, a store trigger and a recall trigger. A store
// copies the store source into the stored text the selector picks; a recall
// copies that stored text into the recall target. A module is this class
// given a layout: its id, its pin numbers, and whether the store source and
// the recall target are one working pin or two.
//
// A layout is a struct with
//   uniqueId;
//   PinNumber, the names hosts address the pins by, among them storeTrigger,
//     spareFlag, recallTrigger, selector and storedText0 to storedText3;
//   storeSource and recallTarget, the numbers of the working pins (the same
//     number for one working pin).
#pragma once

#include <string>

#include "../frame/MpGuiBase.h"
#include "../frame/MpGuiPin.h"

template <class Layout>
class TextMemoryGui final : public MpGuiBase {
public:
    static constexpr const mp::MpChar* uniqueId = Layout::uniqueId;
    using PinNumber = typename Layout::PinNumber;

    explicit TextMemoryGui(mp::IMpUnknown* host) : MpGuiBase(host)
    {
        const PinCallback inert = &MpGuiBase::ignoreUpdate;
        recallTarget().attach(this, Layout::recallTarget, inert);
        if (!oneWorkingText) {
            storeSource().attach(this, Layout::storeSource, inert);
        }
        storeTrigger.attach(this, PinNumber::storeTrigger, pinCallback(&TextMemoryGui::onStore));
        spareFlag.attach(this, PinNumber::spareFlag, inert);
        recallTrigger.attach(this, PinNumber::recallTrigger, pinCallback(&TextMemoryGui::onRecall));
        selector.attach(this, PinNumber::selector, inert);
        storedTexts[0].attach(this, PinNumber::storedText0, inert);
        storedTexts[1].attach(this, PinNumber::storedText1, inert);
        storedTexts[2].attach(this, PinNumber::storedText2, inert);
        storedTexts[3].attach(this, PinNumber::storedText3, inert);
    }

private:
    static constexpr bool oneWorkingText = Layout::storeSource == Layout::recallTarget;

    ~TextMemoryGui() override = default;

    MpGuiPin<std::wstring>& recallTarget() { return workingTexts[0]; }
    MpGuiPin<std::wstring>& storeSource() { return workingTexts[oneWorkingText ? 0 : 1]; }

    // The stored text the selector picks, or null.
    MpGuiPin<std::wstring>* selectedText()
    {
        const int32_t s = selector.currentValue();
        return (s >= 0 && s <= 3) ? &storedTexts[s] : nullptr;
    }

    void onStore()
    {
        if (storeTrigger.currentValue() != 1) {
            return;
        }
        if (MpGuiPin<std::wstring>* target = selectedText()) {
            target->assign(storeSource());
        }
    }

    void onRecall()
    {
        if (recallTrigger.currentValue() != 1) {
            return;
        }
        if (MpGuiPin<std::wstring>* source = selectedText()) {
            recallTarget().assign(*source);
        }
    }

    MpGuiPin<std::wstring> storedTexts[4];
    MpGuiPin<std::wstring> workingTexts[oneWorkingText ? 1 : 2];  // the recall target, then the store source
    MpGuiPin<bool> storeTrigger;
    MpGuiPin<bool> spareFlag;
    MpGuiPin<bool> recallTrigger;
    MpGuiPin<int> selector;
};
