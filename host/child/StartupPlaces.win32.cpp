#include "StartupPlaces.h"

#include <windows.h>
#include <winternl.h>

#include <array>
#include <cstring>
#include <string>
#include <utility>

#include "../binary/Dependencies.h"
#include "../watch/ImportSlots.h"

namespace mphost {

namespace {

using Callback = VOID(NTAPI*)(PVOID, DWORD, PVOID);
using Entry = BOOL(WINAPI*)(HINSTANCE, DWORD, LPVOID);

// What runs now on the thread that attaches or detaches a DLL: the loader
// does one DLL at a time, under its lock, so one record is enough; a DLL
// loaded from another's DllMain nests, and each thunk puts back what it
// found.
struct Running {
    DWORD thread = 0;
    bool tlsCallback = false;
    HMODULE module = nullptr;
    DWORD reason = 0;
    uintptr_t top = 0;  // the thunk's frame: the stack above it is the loader's
};
Running running;

template <typename Call>
auto noting(bool tlsCallback, HINSTANCE module, DWORD reason, Call call)
{
    const bool wholeProcess = reason == DLL_PROCESS_ATTACH || reason == DLL_PROCESS_DETACH;
    const Running before = running;
    volatile char here = 0;
    if (wholeProcess) {
        running = {GetCurrentThreadId(), tlsCallback, module, reason, reinterpret_cast<uintptr_t>(&here)};
    }
    const auto answer = call();
    if (wholeProcess) {
        running = before;
    }
    return answer;
}

// A slot is free again once its DLL was detached: the loader calls
// nothing of it after.
constexpr size_t mostThunks = 32;
Callback realCallbacks[mostThunks];
Entry realEntries[mostThunks];

template <typename Function>
Function* freeSlot(Function (&reals)[mostThunks])
{
    for (Function& real : reals) {
        if (real == nullptr) {
            return &real;
        }
    }
    return nullptr;
}

template <size_t slot>
VOID NTAPI callbackThunk(PVOID module, DWORD reason, PVOID reserved)
{
    noting(true, static_cast<HINSTANCE>(module), reason, [&] {
        realCallbacks[slot](module, reason, reserved);
        return 0;
    });
    if (reason == DLL_PROCESS_DETACH) {
        realCallbacks[slot] = nullptr;
    }
}

template <size_t slot>
BOOL WINAPI entryThunk(HINSTANCE module, DWORD reason, LPVOID reserved)
{
    const BOOL answer = noting(false, module, reason, [&] { return realEntries[slot](module, reason, reserved); });
    if (reason == DLL_PROCESS_DETACH) {
        realEntries[slot] = nullptr;
    }
    return answer;
}

template <size_t... slots>
constexpr auto callbackThunksOf(std::index_sequence<slots...>)
{
    return std::array<Callback, sizeof...(slots)>{&callbackThunk<slots>...};
}
template <size_t... slots>
constexpr auto entryThunksOf(std::index_sequence<slots...>)
{
    return std::array<Entry, sizeof...(slots)>{&entryThunk<slots>...};
}
const auto callbackThunks = callbackThunksOf(std::make_index_sequence<mostThunks>());
const auto entryThunks = entryThunksOf(std::make_index_sequence<mostThunks>());

// Each TLS callback of the DLL at `base` through a thunk: the loader reads
// the list from the image each time it calls them.
void thunkCallbacks(char* base)
{
    const auto* nt =
        reinterpret_cast<const IMAGE_NT_HEADERS*>(base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const IMAGE_DATA_DIRECTORY& tls = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_TLS];
    if (tls.VirtualAddress == 0 || tls.Size < sizeof(IMAGE_TLS_DIRECTORY)) {
        return;
    }
    const auto* directory = reinterpret_cast<const IMAGE_TLS_DIRECTORY*>(base + tls.VirtualAddress);
    auto* callbacks = reinterpret_cast<Callback*>(directory->AddressOfCallBacks);
    for (; callbacks != nullptr && *callbacks != nullptr; ++callbacks) {
        Callback* slot = freeSlot(realCallbacks);
        DWORD was = 0;
        if (slot != nullptr && VirtualProtect(callbacks, sizeof *callbacks, PAGE_READWRITE, &was)) {
            *slot = *callbacks;
            *callbacks = callbackThunks[static_cast<size_t>(slot - realCallbacks)];
            VirtualProtect(callbacks, sizeof *callbacks, was, &was);
        }
    }
}

// The loader's entry of a module: where it keeps the entry point it calls.
struct LoaderEntry {
    LIST_ENTRY inLoadOrder;
    LIST_ENTRY inMemoryOrder;
    LIST_ENTRY inInitialisationOrder;
    void* base;
    Entry entryPoint;
};

void thunkEntry(void* base)
{
    using Query = NTSTATUS(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
    static const auto query = reinterpret_cast<Query>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryInformationProcess")));
    PROCESS_BASIC_INFORMATION process = {};
    if (query == nullptr ||
        query(GetCurrentProcess(), ProcessBasicInformation, &process, sizeof process, nullptr) != 0 ||
        process.PebBaseAddress == nullptr) {
        return;
    }
    LIST_ENTRY* head = &process.PebBaseAddress->Ldr->InMemoryOrderModuleList;
    for (LIST_ENTRY* link = head->Flink; link != head; link = link->Flink) {
        auto* entry = CONTAINING_RECORD(link, LoaderEntry, inMemoryOrder);
        Entry* slot = freeSlot(realEntries);
        if (entry->base == base && entry->entryPoint != nullptr && slot != nullptr) {
            *slot = entry->entryPoint;
            entry->entryPoint = entryThunks[static_cast<size_t>(slot - realEntries)];
            return;
        }
    }
}

struct LoadedDll {
    ULONG flags;
    const void* fullName;
    const void* baseName;
    void* base;
    ULONG size;
};
constexpr ULONG dllLoadedReason = 1;

VOID CALLBACK dllLoaded(ULONG reason, const LoadedDll* dll, void* /*context*/)
{
    if (reason != dllLoadedReason || dll == nullptr) {
        return;
    }
    const std::string name = watch::moduleFileName(static_cast<HMODULE>(dll->base));
    if (name.empty() || isWindowsDll(name) || watch::isCRuntime(name)) {
        return;
    }
    thunkCallbacks(static_cast<char*>(dll->base));
    thunkEntry(dll->base);
}

// The module whose image holds `address`, or null.
HMODULE moduleAt(uintptr_t address)
{
    MEMORY_BASIC_INFORMATION region = {};
    if (VirtualQuery(reinterpret_cast<void*>(address), &region, sizeof region) == 0 || region.State != MEM_COMMIT ||
        region.Type != MEM_IMAGE || (region.Protect & (PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE)) == 0) {
        return nullptr;
    }
    return static_cast<HMODULE>(region.AllocationBase);
}

enum class CallKind { None, Direct, ThroughPointer };

// How the code before `address` called (the instruction that ends there),
// if it is a return address at all.
CallKind callBefore(uintptr_t address)
{
    if (moduleAt(address - 7) == nullptr || moduleAt(address - 7) != moduleAt(address)) {
        return CallKind::None;
    }
    const auto* code = reinterpret_cast<const unsigned char*>(address);
    if (code[-5] == 0xE8) {
        return CallKind::Direct;
    }
    // FF /2: a call through a register or memory, by the length of its
    // operand's encoding (2, 3, 4, 6 or 7 bytes).
    for (int length : {2, 3, 4, 6, 7}) {
        const unsigned char modrm = code[-length + 1];
        if (code[-length] != 0xFF || ((modrm >> 3) & 7) != 2) {
            continue;
        }
        const int mod = modrm >> 6;
        const int rm = modrm & 7;
        const bool sib = mod != 3 && rm == 4;
        const bool sibDisplacement = sib && mod == 0 && (code[-length + 2] & 7) == 5;
        const int displacement = mod == 1 ? 1 : mod == 2 || (mod == 0 && rm == 5) || sibDisplacement ? 4 : 0;
        const int wanted = 2 + (sib ? 1 : 0) + displacement;
        if (wanted == length) {
            return CallKind::ThroughPointer;
        }
    }
    return CallKind::None;
}

bool isTheRuntimes(HMODULE module)
{
    return module != nullptr && watch::isCRuntime(watch::moduleFileName(module));
}

}  // namespace

void watchStartupPlaces()
{
    using Register = LONG(NTAPI*)(ULONG, decltype(&dllLoaded), void*, void**);
    static void* cookie = nullptr;
    const auto registerNotification = reinterpret_cast<Register>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "LdrRegisterDllNotification")));
    if (cookie == nullptr && registerNotification != nullptr) {
        registerNotification(0, dllLoaded, nullptr, &cookie);
    }
}

const char* startupPlaceOf(uintptr_t stack)
{
    const Running now = running;
    if (now.thread != GetCurrentThreadId() || stack > now.top) {
        return nullptr;
    }
    if (now.tlsCallback) {
        return "a TLS callback";
    }
    const char* walk =
        now.reason == DLL_PROCESS_ATTACH ? "a static constructor" : "a static destructor or an atexit function";
    // From the fault out to the thunk: a call through a pointer by the DLL
    // or its C runtime is the runtime's walk of its table; the innermost
    // call the DLL made with its own handle and the reason is DllMain's.
    bool throughPointer = false;
    const auto* words = reinterpret_cast<const uintptr_t*>(stack & ~uintptr_t{3});
    for (; reinterpret_cast<uintptr_t>(words + 3) <= now.top; ++words) {
        const CallKind call = callBefore(words[0]);
        const HMODULE from = call == CallKind::None ? nullptr : moduleAt(words[0]);
        if (call == CallKind::ThroughPointer && (from == now.module || isTheRuntimes(from))) {
            throughPointer = true;
        } else if (call == CallKind::Direct && from == now.module &&
                   words[1] == reinterpret_cast<uintptr_t>(now.module) && words[2] == now.reason) {
            return throughPointer ? walk : "DllMain";
        }
    }
    // No call with the handle: the entry point is DllMain itself (or
    // called it last, in place of a return).
    return throughPointer ? walk : "DllMain";
}

}  // namespace mphost
