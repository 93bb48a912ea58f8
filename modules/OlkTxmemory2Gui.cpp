#include "OlkTxmemory2Gui.h"

#include "../frame/MpFactory.h"

namespace {
[[maybe_unused]] const int registration =
    registerGuiModule(OlkTxmemory2Gui::uniqueId, &createGuiModule<OlkTxmemory2Gui>);
}  // namespace

OlkTxmemory2Gui::OlkTxmemory2Gui(mp::IMpUnknown* host) : MpGuiBase(host)
{
    const PinCallback inert = &MpGuiBase::ignoreUpdate;
    recallTarget.attach(this, PinNumber::recallTarget, inert);
    storeSource.attach(this, PinNumber::storeSource, inert);
    storeTrigger.attach(this, PinNumber::storeTrigger, pinCallback(&OlkTxmemory2Gui::onStore));
    spareFlag.attach(this, PinNumber::spareFlag, inert);
    recallTrigger.attach(this, PinNumber::recallTrigger, pinCallback(&OlkTxmemory2Gui::onRecall));
    selector.attach(this, PinNumber::selector, inert);
    storedText0.attach(this, PinNumber::storedText0, inert);
    storedText1.attach(this, PinNumber::storedText1, inert);
    storedText2.attach(this, PinNumber::storedText2, inert);
    storedText3.attach(this, PinNumber::storedText3, inert);
}

MpGuiPin<std::wstring>* OlkTxmemory2Gui::selectedText()
{
    MpGuiPin<std::wstring>* const stored[] = {&storedText0, &storedText1, &storedText2, &storedText3};
    const int32_t s = selector.currentValue();
    return (s >= 0 && s <= 3) ? stored[s] : nullptr;
}

void OlkTxmemory2Gui::onStore()
{
    if (storeTrigger.currentValue() != 1) {
        return;
    }
    if (MpGuiPin<std::wstring>* target = selectedText()) {
        target->assign(storeSource);
    }
}

void OlkTxmemory2Gui::onRecall()
{
    if (recallTrigger.currentValue() != 1) {
        return;
    }
    if (MpGuiPin<std::wstring>* source = selectedText()) {
        recallTarget.assign(*source);
    }
}
