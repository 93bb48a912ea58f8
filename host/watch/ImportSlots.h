// Windows only: the import slots of a library, walked once it is loaded,
// where the watches point the functions they hook. The walk goes on into
// the DLLs the library brings that are neither Windows' own nor a C runtime
// (the redistributable's C++ runtime, a MinGW build's own), whose calls are
// the library's too.
#pragma once

#include <windows.h>

#include <set>
#include <string>

namespace mphost::watch {

// Each slot a hook may take: the DLL named (lower case), the function by
// name, and the slot.
using SlotVisitor = void (*)(const std::string& dll, const char* function, IMAGE_THUNK_DATA* slot);
void forEachImportSlot(HMODULE module, SlotVisitor visit);

// Points a slot at `target`.
void pointSlot(IMAGE_THUNK_DATA* slot, void* target);

// The module the address lies in, or null.
HMODULE moduleAt(const void* address);
// Its file's name, lower case.
std::string moduleFileName(HMODULE module);
// A C runtime, by the name a library imports it by (lower case).
bool isCRuntime(const std::string& dll);

// The ledger's hooks (Ledger.win32.cpp): the slot's function, when it is
// one of theirs.
void hookLedgerSlot(const std::string& dll, const char* function, IMAGE_THUNK_DATA* slot);

}  // namespace mphost::watch
