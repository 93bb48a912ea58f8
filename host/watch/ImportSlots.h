// Windows only: the import slots of a library, walked once it is loaded,
// where the watches point the functions they hook. The walk goes on into
// the DLLs the library brings that are neither Windows' own nor a C runtime
// (the redistributable's C++ runtime, a MinGW build's own), whose calls are
// the library's too.
#pragma once

#include <windows.h>

#include <atomic>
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

// Whether `dll`, as a library names it, holds the functions of `rowDll`:
// the DLL itself, an API set (which resolves to it), or the DLL Windows
// moved its functions to.
bool sameDll(const std::string& dll, const char* rowDll);

// The hook of `function` of `dll` that the ledger (Ledger.win32.cpp), the
// sleeps (Sleeps.win32.cpp) or the files created (FilesCreated.win32.cpp)
// have, or null; the first call for a
// function keeps `system` as the function its hook calls, and a `system`
// that is the hook already gives null.
void* ledgerHookFor(const std::string& dll, const char* function, void* system);
void* sleepHookFor(const std::string& dll, const char* function, void* system);
void* fileHookFor(const std::string& dll, const char* function, void* system);
void* watchHookFor(const std::string& dll, const char* function, void* system);

// The hook a watch hands out for a function whose system address is
// `system`: `hook`, keeping `system` in `real` the first time, or null where
// `system` is the hook already.
template <typename Function>
void* hookOf(std::atomic<Function>& real, Function hook, void* system)
{
    if (system == reinterpret_cast<void*>(hook)) {
        return nullptr;  // hooked already
    }
    Function none = nullptr;
    real.compare_exchange_strong(none, reinterpret_cast<Function>(system));
    return reinterpret_cast<void*>(hook);
}

// Points the slot at its function's hook (watchHookFor), where there is one.
void hookWatchedSlot(const std::string& dll, const char* function, IMAGE_THUNK_DATA* slot);

}  // namespace mphost::watch
