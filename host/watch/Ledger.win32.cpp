// The ledger's functions under Windows: the library's import slots for
// them (kernel32's, or an API set's) point at these, which forward to
// kernel32's own and tell the ledger.
#include <windows.h>

#include <cstring>

#include "ImportSlots.h"
#include "Ledger.h"

namespace mphost::watch {

namespace {

template <typename Function>
Function kernel32(const char* name)
{
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), name)));
}

const auto realTlsAlloc = kernel32<DWORD(WINAPI*)()>("TlsAlloc");
const auto realTlsFree = kernel32<BOOL(WINAPI*)(DWORD)>("TlsFree");
const auto realFlsAlloc = kernel32<DWORD(WINAPI*)(PFLS_CALLBACK_FUNCTION)>("FlsAlloc");
const auto realFlsFree = kernel32<BOOL(WINAPI*)(DWORD)>("FlsFree");

// Fiber-local slots are numbered apart from thread-local ones.
constexpr uint64_t fiberSlot = uint64_t{1} << 32;

DWORD WINAPI watchedTlsAlloc()
{
    const DWORD slot = realTlsAlloc();
    if (slot != TLS_OUT_OF_INDEXES) {
        acquired(ThreadSlot, slot, "TlsAlloc");
    }
    return slot;
}

BOOL WINAPI watchedTlsFree(DWORD slot)
{
    const BOOL freed = realTlsFree(slot);
    if (freed) {
        released(ThreadSlot, slot);
    }
    return freed;
}

DWORD WINAPI watchedFlsAlloc(PFLS_CALLBACK_FUNCTION callback)
{
    const DWORD slot = realFlsAlloc(callback);
    if (slot != FLS_OUT_OF_INDEXES) {
        acquired(ThreadSlot, fiberSlot | slot, "FlsAlloc", reinterpret_cast<const void*>(callback));
    }
    return slot;
}

BOOL WINAPI watchedFlsFree(DWORD slot)
{
    const BOOL freed = realFlsFree(slot);
    if (freed) {
        released(ThreadSlot, fiberSlot | slot);
    }
    return freed;
}

const std::pair<const char*, void*> ledgerImports[] = {
    {"TlsAlloc", reinterpret_cast<void*>(watchedTlsAlloc)},
    {"TlsFree", reinterpret_cast<void*>(watchedTlsFree)},
    {"FlsAlloc", reinterpret_cast<void*>(watchedFlsAlloc)},
    {"FlsFree", reinterpret_cast<void*>(watchedFlsFree)},
};

// The DLLs that export them: kernel32, and the API sets that forward to it.
bool isSystemCore(const std::string& dll)
{
    return dll == "kernel32.dll" || dll == "kernelbase.dll" || dll.rfind("api-ms-win-core-", 0) == 0;
}

}  // namespace

bool ledgerAvailable()
{
    return true;
}

void hookLedgerSlot(const std::string& dll, const char* function, IMAGE_THUNK_DATA* slot)
{
    if (!isSystemCore(dll)) {
        return;
    }
    for (const auto& [name, watched] : ledgerImports) {
        if (std::strcmp(function, name) == 0) {
            pointSlot(slot, watched);
        }
    }
}

}  // namespace mphost::watch
