#include "OlkTxmemory2Gui.h"

#include "../frame/MpFactory.h"

namespace {
[[maybe_unused]] const int registration = registerGuiModule(u"My OLK TxMemory2", &createGuiModule<OlkTxmemory2Gui>);
}  // namespace

OlkTxmemory2Gui::OlkTxmemory2Gui(mp::IMpUnknown* host) : MpGuiBase(host)
{
    const PinCallback inert = &MpGuiBase::ignoreUpdate;
    recallTarget.attach(this, 1, inert);
    storeSource.attach(this, 2, inert);
    storeTrigger.attach(this, 3, pinCallback(&OlkTxmemory2Gui::onStore));
    spareFlag.attach(this, 4, inert);
    recallTrigger.attach(this, 5, pinCallback(&OlkTxmemory2Gui::onRecall));
    selector.attach(this, 6, inert);
    storedText0.attach(this, 10, inert);
    storedText1.attach(this, 11, inert);
    storedText2.attach(this, 12, inert);
    storedText3.attach(this, 13, inert);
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
