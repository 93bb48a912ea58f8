#include "OlkTxmemoryGui.h"

#include "../frame/MpFactory.h"

namespace {
[[maybe_unused]] const int registration = registerGuiModule(u"My OLK TxMemory", &createGuiModule<OlkTxmemoryGui>);
}  // namespace

OlkTxmemoryGui::OlkTxmemoryGui(mp::IMpUnknown* host) : MpGuiBase(host)
{
    const PinCallback inert = &MpGuiBase::ignoreUpdate;
    liveText.attach(this, 1, inert);
    storeTrigger.attach(this, 2, pinCallback(&OlkTxmemoryGui::onStore));
    spareFlag.attach(this, 3, inert);
    recallTrigger.attach(this, 4, pinCallback(&OlkTxmemoryGui::onRecall));
    selector.attach(this, 5, inert);
    storedText0.attach(this, 10, inert);
    storedText1.attach(this, 11, inert);
    storedText2.attach(this, 12, inert);
    storedText3.attach(this, 13, inert);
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
