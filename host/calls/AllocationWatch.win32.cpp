// The allocator of a library watched on Windows: once it is loaded, the
// slots of its import tables (and of the DLLs it brings that are not part of
// Windows) for msvcrt's malloc, calloc, realloc, free, _aligned_malloc and
// _aligned_free, and for kernel32's HeapAlloc, HeapReAlloc and HeapFree,
// point at functions here that forward to the real ones.
#include <windows.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "../base/Paths.h"
#include "AllocationWatch.h"
#include "AllocationWatchTable.h"
#include "Dependencies.h"

namespace mphost::watch {

namespace {

using Malloc = void*(__cdecl*)(size_t);
using Calloc = void*(__cdecl*)(size_t, size_t);
using Realloc = void*(__cdecl*)(void*, size_t);
using Free = void(__cdecl*)(void*);
using AlignedMalloc = void*(__cdecl*)(size_t, size_t);
using HeapAllocFunction = LPVOID(WINAPI*)(HANDLE, DWORD, SIZE_T);
using HeapReAllocFunction = LPVOID(WINAPI*)(HANDLE, DWORD, LPVOID, SIZE_T);
using HeapFreeFunction = BOOL(WINAPI*)(HANDLE, DWORD, LPVOID);

// The real functions, from the DLLs every process of this build has.
template <class Function>
Function real(const char* dll, const char* name)
{
    // GetProcAddress reads the DLL's export table, which patched import slots leave alone, so this
    // finds the real function and never a watched one. GetModuleHandleA loads nothing: the DLL
    // must already be in the process.
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA(dll), name)));
}

void* __cdecl watchedMalloc(size_t size)
{
    // Looked up once, on the first call; later calls reuse the pointer.
    static const auto next = real<Malloc>("msvcrt.dll", "malloc");
    return watchedAllocation(size, [&] { return next(size); });
}

void* __cdecl watchedCalloc(size_t count, size_t size)
{
    static const auto next = real<Calloc>("msvcrt.dll", "calloc");
    // The product is only the size put in the table. The real calloc gets both factors and does
    // its own checking.
    return watchedAllocation(count * size, [&] { return next(count, size); });
}

void* __cdecl watchedRealloc(void* block, size_t size)
{
    static const auto next = real<Realloc>("msvcrt.dll", "realloc");
    // true because realloc(block, 0) frees the block and answers null: without it that null would
    // read as a failure and the freed block would stay in the table.
    return watchedReallocation(block, size, true, [&] { return next(block, size); });
}

void __cdecl watchedFree(void* block)
{
    static const auto next = real<Free>("msvcrt.dll", "free");
    // Before the real free: once freed, the address can be handed to another thread and tracked
    // there, and a later untrack would drop that new block's entry.
    untrack(block);
    next(block);
}

void* __cdecl watchedAlignedMalloc(size_t size, size_t alignment)
{
    static const auto next = real<AlignedMalloc>("msvcrt.dll", "_aligned_malloc");
    // The size tracked is the one asked for, without the padding alignment costs. The address
    // tracked is the aligned one, the same that _aligned_free is given later.
    return watchedAllocation(size, [&] { return next(size, alignment); });
}

void __cdecl watchedAlignedFree(void* block)
{
    static const auto next = real<Free>("msvcrt.dll", "_aligned_free");
    untrack(block);
    next(block);
}

LPVOID WINAPI watchedHeapAlloc(HANDLE heap, DWORD flags, SIZE_T size)
{
    static const auto next = real<HeapAllocFunction>("kernel32.dll", "HeapAlloc");
    return watchedAllocation(size, [&] { return next(heap, flags, size); });
}

// A size of 0 is a block of 0 bytes here, not a free.
LPVOID WINAPI watchedHeapReAlloc(HANDLE heap, DWORD flags, LPVOID block, SIZE_T size)
{
    static const auto next = real<HeapReAllocFunction>("kernel32.dll", "HeapReAlloc");
    // false because a null answer here means the block was not moved and still lives, so its entry
    // has to stay, whatever the size.
    return watchedReallocation(block, size, false, [&] { return next(heap, flags, block, size); });
}

BOOL WINAPI watchedHeapFree(HANDLE heap, DWORD flags, LPVOID block)
{
    static const auto next = real<HeapFreeFunction>("kernel32.dll", "HeapFree");
    // Done whatever the state of this thread: a block made in a library call may be freed outside
    // one. An address the table does not hold changes nothing.
    untrack(block);
    return next(heap, flags, block);
}

// One import slot to replace. The slot is called directly, so the function behind `watched` must
// have the signature and calling convention of the one it stands for; void* hides a mismatch from
// the compiler.
struct Hook {
    const char* dll;  // lower case
    const char* function;
    void* watched;
};

const Hook hooks[] = {
    {"msvcrt.dll", "malloc", reinterpret_cast<void*>(watchedMalloc)},
    {"msvcrt.dll", "calloc", reinterpret_cast<void*>(watchedCalloc)},
    {"msvcrt.dll", "realloc", reinterpret_cast<void*>(watchedRealloc)},
    {"msvcrt.dll", "free", reinterpret_cast<void*>(watchedFree)},
    {"msvcrt.dll", "_aligned_malloc", reinterpret_cast<void*>(watchedAlignedMalloc)},
    {"msvcrt.dll", "_aligned_free", reinterpret_cast<void*>(watchedAlignedFree)},
    {"kernel32.dll", "HeapAlloc", reinterpret_cast<void*>(watchedHeapAlloc)},
    {"kernel32.dll", "HeapReAlloc", reinterpret_cast<void*>(watchedHeapReAlloc)},
    {"kernel32.dll", "HeapFree", reinterpret_cast<void*>(watchedHeapFree)},
};

// Points the module's import slots of the hooked functions at the watch,
// and goes on into the DLLs it imports that are not part of Windows.
void hookModule(HMODULE module, std::set<HMODULE>& done)
{
    // Entered in the set before its imports are walked, so DLLs that import each other end the
    // recursion. Null is a DLL that GetModuleHandleA did not find loaded.
    if (module == nullptr || !done.insert(module).second) {
        return;
    }
    // A module handle is the address its image is mapped at; the offsets in the headers below
    // count from there.
    auto* base = reinterpret_cast<BYTE*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (directory.VirtualAddress == 0) {
        return;
    }
    for (auto* entry = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress); entry->Name != 0;
         ++entry) {
        const char* dllName = reinterpret_cast<const char*>(base + entry->Name);
        const std::string dll = caseBlindName(dllName);
        if (!isWindowsDll(dll)) {
            hookModule(GetModuleHandleA(dllName), done);
        }
        // Without this table the names are gone: the loader has overwritten FirstThunk with
        // addresses.
        if (entry->OriginalFirstThunk == 0) {
            continue;
        }
        // Two parallel arrays: entry i of names says which function slot i holds the address of,
        // so both pointers must advance together, past skipped entries too.
        auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            // An import by ordinal carries a number where the others have the offset of a name, so
            // it must be ruled out before that offset is followed.
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) {
                continue;
            }
            const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            for (const Hook& hook : hooks) {
                if (dll == hook.dll && std::strcmp(reinterpret_cast<const char*>(byName->Name), hook.function) == 0) {
                    DWORD protection = 0;
                    // Import slots can lie in read-only pages, where a plain write would crash. If
                    // the protection cannot be changed, the slot keeps the real function.
                    if (VirtualProtect(&slots->u1.Function, sizeof(slots->u1.Function), PAGE_READWRITE, &protection)) {
                        slots->u1.Function = reinterpret_cast<decltype(slots->u1.Function)>(hook.watched);
                        // The last argument may not be null, or the call fails and the page stays
                        // writable; the old value is no longer needed, so it is reused.
                        VirtualProtect(&slots->u1.Function, sizeof(slots->u1.Function), protection, &protection);
                    }
                }
            }
        }
    }
}

}  // namespace

void* mapPages(size_t size)
{
    // Fresh pages come zeroed, which the table relies on: address 0 marks a free slot. They come
    // from the system and not from a heap, so mapping them under the table's lock enters no
    // watched function.
    return VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
}

bool threadRunning(uint64_t thread)
{
    const HANDLE handle = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(thread));
    if (handle == nullptr) {
        return false;
    }
    DWORD code = 0;
    // A finished thread can still be opened while someone holds a handle to it, so opening it
    // proves nothing; its exit code decides.
    const bool running = GetExitCodeThread(handle, &code) && code == STILL_ACTIVE;
    CloseHandle(handle);
    return running;
}

void watchLibrary(void* module)
{
    // Starting with the program's own module in the set keeps its import slots real, even if a
    // library imports from the program.
    std::set<HMODULE> done = {GetModuleHandleW(nullptr)};
    hookModule(static_cast<HMODULE>(module), done);
}

}  // namespace mphost::watch
