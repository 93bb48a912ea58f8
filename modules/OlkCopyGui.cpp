#include "OlkCopyGui.h"

#include "../frame/MpFactory.h"

namespace {
[[maybe_unused]] const int registration = registerGuiModule(u"My OLK Modulator Copy", &createGuiModule<OlkCopyGui>);

constexpr int32_t commandFlagReset = 0;
constexpr int32_t commandCopy = 5;
constexpr int32_t commandPaste = 10;
}  // namespace

OlkCopyGui::OlkCopyGui(mp::IMpUnknown* host) : MpGuiBase(host)
{
    const PinCallback inert = &MpGuiBase::ignoreUpdate;
    pasteTarget.attach(this, 1, nullptr);
    copySource.attach(this, 2, nullptr);
    liveValue0.attach(this, 3, nullptr);
    liveValue1.attach(this, 4, nullptr);
    liveValue2.attach(this, 5, nullptr);
    liveValue3.attach(this, 6, nullptr);
    command.attach(this, 7, pinCallback(&OlkCopyGui::onCommand));
    pastedFlag.attach(this, 8, inert);
    spareFloat.attach(this, 9, inert);
    heldText.attach(this, 10, nullptr);
    heldValue0.attach(this, 11, nullptr);
    heldValue1.attach(this, 12, nullptr);
    heldValue2.attach(this, 13, nullptr);
    heldValue3.attach(this, 14, nullptr);
}

void OlkCopyGui::onCommand()
{
    switch (command.currentValue()) {
    case commandCopy:
        copyLiveToHeld();
        break;
    case commandPaste:
        pasteHeldToLive();
        break;
    case commandFlagReset:
        pastedFlag.assign(false);
        break;
    default:
        break;
    }
}

// The text goes first: if taking it fails, nothing after it runs.
void OlkCopyGui::copyLiveToHeld()
{
    heldText.assign(copySource);
    heldValue0.assign(liveValue0);
    heldValue1.assign(liveValue1);
    heldValue2.assign(liveValue2);
    heldValue3.assign(liveValue3);
    pastedFlag.assign(false);
}

void OlkCopyGui::pasteHeldToLive()
{
    pasteTarget.assign(heldText);
    liveValue0.assign(heldValue0);
    liveValue1.assign(heldValue1);
    liveValue2.assign(heldValue2);
    liveValue3.assign(heldValue3);
    pastedFlag.assign(true);
}
