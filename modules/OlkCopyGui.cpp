/*
 * Registers the module's id with the factory while the library is loaded, then moves values
 * between two sets of pins on command. The constructor ties each pin member to its number, and
 * only the command pin gets a handler of this class. Delivering a command value runs nothing;
 * announcing the pin calls onCommand, which reads the stored value and picks the steps. Each step
 * assigns one pin, and a changed value reaches the host before the announcement returns.
 */
#include "OlkCopyGui.h"

#include "../frame/MpFactory.h"

namespace {
[[maybe_unused]] const int registration = registerGuiModule(OlkCopyGui::uniqueId, &createGuiModule<OlkCopyGui>);
}  // namespace

OlkCopyGui::OlkCopyGui(mp::IMpUnknown* host) : MpGuiBase(host)
{
    const PinCallback inert = &MpGuiBase::ignoreUpdate;
    pasteTarget.attach(this, PinNumber::pasteTarget, nullptr);
    copySource.attach(this, PinNumber::copySource, nullptr);
    liveValue0.attach(this, PinNumber::liveValue0, nullptr);
    liveValue1.attach(this, PinNumber::liveValue1, nullptr);
    liveValue2.attach(this, PinNumber::liveValue2, nullptr);
    liveValue3.attach(this, PinNumber::liveValue3, nullptr);
    command.attach(this, PinNumber::command, pinCallback(&OlkCopyGui::onCommand));
    pastedFlag.attach(this, PinNumber::pastedFlag, inert);
    spareFloat.attach(this, PinNumber::spareFloat, inert);
    heldText.attach(this, PinNumber::heldText, nullptr);
    heldValue0.attach(this, PinNumber::heldValue0, nullptr);
    heldValue1.attach(this, PinNumber::heldValue1, nullptr);
    heldValue2.attach(this, PinNumber::heldValue2, nullptr);
    heldValue3.attach(this, PinNumber::heldValue3, nullptr);
}

void OlkCopyGui::onCommand()
{
    switch (command.currentValue()) {
    case Command::copy:
        copyLiveToHeld();
        break;
    case Command::paste:
        pasteHeldToLive();
        break;
    case Command::flagReset:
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

// Text first here too: a failed assignment ends the handler, so pastedFlag turns true only after
// all five values are pasted.
void OlkCopyGui::pasteHeldToLive()
{
    pasteTarget.assign(heldText);
    liveValue0.assign(heldValue0);
    liveValue1.assign(heldValue1);
    liveValue2.assign(heldValue2);
    liveValue3.assign(heldValue3);
    pastedFlag.assign(true);
}
