/*
 * Registers the text memory with one working pin at library load.
 */
#include "OlkTxmemoryGui.h"

#include "../frame/MpFactory.h"

namespace {
[[maybe_unused]] const int registration = registerGuiModule(OlkTxmemoryGui::uniqueId, &createGuiModule<OlkTxmemoryGui>);
}  // namespace
