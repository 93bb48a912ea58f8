#include "OlkTxmemoryGui.h"

#include "../frame/MpFactory.h"

namespace {
[[maybe_unused]] const int registration = registerGuiModule(OlkTxmemoryGui::uniqueId, &createGuiModule<OlkTxmemoryGui>);
}  // namespace

OlkTxmemoryGui::OlkTxmemoryGui(mp::IMpUnknown* host) : MpGuiBase(host)
{
    const PinCallback inert = &MpGuiBase::ignoreUpdate;
    liveText.attach(this, PinNumber::liveText, inert);
    storeTrigger.attach(this, PinNumber::storeTrigger, pinCallback(&OlkTxmemoryGui::onStore));
    spareFlag.attach(this, PinNumber::spareFlag, inert);
    recallTrigger.attach(this, PinNumber::recallTrigger, pinCallback(&OlkTxmemoryGui::onRecall));
    selector.attach(this, PinNumber::selector, inert);
    storedText0.attach(this, PinNumber::storedText0, inert);
    storedText1.attach(this, PinNumber::storedText1, inert);
    storedText2.attach(this, PinNumber::storedText2, inert);
    storedText3.attach(this, PinNumber::storedText3, inert);
}

MpGuiPin<std::wstring>* OlkTxmemoryGui::selectedText()
{
    MpGuiPin<std::wstring>* const stored[] = {&storedText0, &storedText1, &storedText2, &storedText3};
    const int32_t s = selector.currentValue();
    return (s >= 0 && s <= 3) ? stored[s] : nullptr;
}

void OlkTxmemoryGui::onStore()
{
    if (storeTrigger.currentValue() != 1) {
        return;
    }
    if (MpGuiPin<std::wstring>* target = selectedText()) {
        target->assign(liveText);
    }
}

void OlkTxmemoryGui::onRecall()
{
    if (recallTrigger.currentValue() != 1) {
        return;
    }
    if (MpGuiPin<std::wstring>* source = selectedText()) {
        liveText.assign(*source);
    }
}
