/*
 * Registers the text memory with two working pins at library load.
 */
#include "OlkTxmemory2Gui.h"

#include "../frame/MpFactory.h"

namespace {
[[maybe_unused]] const int registration =
    registerGuiModule(OlkTxmemory2Gui::uniqueId, &createGuiModule<OlkTxmemory2Gui>);
}  // namespace
