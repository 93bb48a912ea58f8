// The ledger's functions under Windows. Each row of MP_LEDGER_FUNCTIONS
// (LedgerFunctions.h) is a function of a system DLL that acquires or gives
// back an object of a kind; the library's import slots for it (its DLL's,
// or an API set's) point at its hook, and so does the address
// GetProcAddress hands the library for it. A hook calls the system's own
// and tells the ledger.
//
// Most rows are one of a few shapes (an answer that is the object, a first
// argument that is, an object written through an argument), made by the
// templates of Shape; the others have hooks of their own below.
#include <windows.h>

#include <mmsystem.h>
#include <objbase.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <tuple>
#include <type_traits>

#include "../base/CallerAddress.h"
#include "../binary/Dependencies.h"
#include "AllocationWatchTable.h"
#include "ImportSlots.h"
#include "Ledger.h"
#include "LedgerFunctions.h"

namespace mphost::watch {

namespace {

template <typename Value>
uint64_t keyOf(Value value)
{
    if constexpr (std::is_pointer_v<Value>) {
        return reinterpret_cast<uintptr_t>(value);
    } else {
        return static_cast<uint64_t>(value);
    }
}

uint64_t thisThread()
{
    return GetCurrentThreadId();
}

// The function of a system DLL, from the DLL the library got it from.
template <typename Function>
Function systemFunction(const char* dll, const char* name)
{
    const HMODULE module = GetModuleHandleA(dll);
    return module == nullptr ? nullptr
                             : reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

enum Row : size_t {
#define MP_LEDGER_ROW(dll, function, kind, shape, argument) row_##function,
    MP_LEDGER_FUNCTIONS(MP_LEDGER_ROW)
#undef MP_LEDGER_ROW
        rowCount
};

// Each row's system function, once a slot or GetProcAddress showed it.
std::atomic<void*> reals[rowCount];

template <size_t row, typename Function>
Function real()
{
    return reinterpret_cast<Function>(reals[row].load(std::memory_order_relaxed));
}

}  // namespace

namespace {

template <typename Function>
struct Shape;

template <typename R, typename... A>
struct Shape<R(WINAPI*)(A...)> {
    using Function = R(WINAPI*)(A...);

    // The answer is the object; null or 0 a failure.
    template <size_t row, size_t>
    static R WINAPI acquires(A... arguments)
    {
        const R made = real<row, Function>()(arguments...);
        if (made != R{}) {
            acquired(ledgerFunctions[row].kind, keyOf(made), ledgerFunctions[row].name, nullptr, MP_CALLER_ADDRESS());
        }
        return made;
    }

    // Argument `key` is the object; a nonzero answer a success.
    template <size_t row, size_t key>
    static R WINAPI releases(A... arguments)
    {
        const uint64_t object = keyOf(std::get<key>(std::tie(arguments...)));
        const R done = real<row, Function>()(arguments...);
        if (done != R{}) {
            released(ledgerFunctions[row].kind, object);
        }
        return done;
    }

    // The first argument is the object; an answer of 0 a success.
    template <size_t row, size_t>
    static R WINAPI releasesOnZero(A... arguments)
    {
        const uint64_t object = keyOf(std::get<0>(std::tie(arguments...)));
        const R done = real<row, Function>()(arguments...);
        if (done == R{}) {
            released(ledgerFunctions[row].kind, object);
        }
        return done;
    }

    // The first argument is the object, initialised unless the answer is 0.
    template <size_t row, size_t>
    static R WINAPI initialises(A... arguments)
    {
        const uint64_t object = keyOf(std::get<0>(std::tie(arguments...)));
        if constexpr (std::is_void_v<R>) {
            real<row, Function>()(arguments...);
            acquired(ledgerFunctions[row].kind, object, ledgerFunctions[row].name, nullptr, MP_CALLER_ADDRESS());
        } else {
            const R done = real<row, Function>()(arguments...);
            if (done != R{}) {
                acquired(ledgerFunctions[row].kind, object, ledgerFunctions[row].name, nullptr, MP_CALLER_ADDRESS());
            }
            return done;
        }
    }

    // The first argument is the object, gone once the call is made.
    template <size_t row, size_t>
    static R WINAPI ends(A... arguments)
    {
        released(ledgerFunctions[row].kind, keyOf(std::get<0>(std::tie(arguments...))));
        return real<row, Function>()(arguments...);
    }

    // The object is written through argument `out`; an answer of 0
    // (ERROR_SUCCESS) a success.
    template <size_t row, size_t out>
    static R WINAPI acquiresInto(A... arguments)
    {
        const R done = real<row, Function>()(arguments...);
        const auto* object = std::get<out>(std::tie(arguments...));
        if (done == R{} && object != nullptr) {
            acquired(ledgerFunctions[row].kind, keyOf(*object), ledgerFunctions[row].name, nullptr,
                     MP_CALLER_ADDRESS());
        }
        return done;
    }
};

// ---- the hooks of their own ----

// Fiber-local slots are numbered apart from thread-local ones.
constexpr uint64_t fiberSlot = uint64_t{1} << 32;

DWORD WINAPI watched_TlsAlloc()
{
    const DWORD slot = real<row_TlsAlloc, decltype(&TlsAlloc)>()();
    if (slot != TLS_OUT_OF_INDEXES) {
        acquired(ThreadSlot, slot, "TlsAlloc");
    }
    return slot;
}

DWORD WINAPI watched_FlsAlloc(PFLS_CALLBACK_FUNCTION callback)
{
    const DWORD slot = real<row_FlsAlloc, decltype(&FlsAlloc)>()(callback);
    if (slot != FLS_OUT_OF_INDEXES) {
        acquired(ThreadSlot, fiberSlot | slot, "FlsAlloc", reinterpret_cast<const void*>(callback));
    }
    return slot;
}

BOOL WINAPI watched_FlsFree(DWORD slot)
{
    const BOOL freed = real<row_FlsFree, decltype(&FlsFree)>()(slot);
    if (freed) {
        released(ThreadSlot, fiberSlot | slot);
    }
    return freed;
}

// Every kind of GDI object goes back through DeleteObject.
BOOL WINAPI watched_DeleteObject(HGDIOBJ object)
{
    const BOOL deleted = real<row_DeleteObject, decltype(&DeleteObject)>()(object);
    if (deleted) {
        for (const Kind kind : {GdiPen, GdiBrush, GdiFont, GdiBitmap, GdiRegion, GdiPalette}) {
            if (released(kind, keyOf(object))) {
                break;
            }
        }
    }
    return deleted;
}

// A class goes back by its name or its atom; the atom is the key.
template <typename Char, typename Info, size_t row, const char* infoName>
BOOL unregisterClass(const Char* name, HINSTANCE instance)
{
    uint64_t atom = reinterpret_cast<uintptr_t>(name);
    if (!IS_INTRESOURCE(name)) {
        using GetInfo = ATOM(WINAPI*)(HINSTANCE, const Char*, Info*);
        const auto getInfo = systemFunction<GetInfo>("user32.dll", infoName);
        Info info{};
        info.cbSize = sizeof(info);
        atom = getInfo != nullptr ? getInfo(instance, name, &info) : 0;
    }
    const BOOL done = real<row, BOOL(WINAPI*)(const Char*, HINSTANCE)>()(name, instance);
    if (done) {
        released(WindowClass, atom);
    }
    return done;
}

constexpr char getClassInfoExA[] = "GetClassInfoExA";
constexpr char getClassInfoExW[] = "GetClassInfoExW";

BOOL WINAPI watched_UnregisterClassA(LPCSTR name, HINSTANCE instance)
{
    return unregisterClass<char, WNDCLASSEXA, row_UnregisterClassA, getClassInfoExA>(name, instance);
}

BOOL WINAPI watched_UnregisterClassW(LPCWSTR name, HINSTANCE instance)
{
    return unregisterClass<wchar_t, WNDCLASSEXW, row_UnregisterClassW, getClassInfoExW>(name, instance);
}

// A timer is its window and its number; setting one that is set replaces it.
uint64_t timerKey(HWND window, UINT_PTR number)
{
    return (uint64_t{reinterpret_cast<uintptr_t>(window)} << 32) ^ number;
}

void timerSet(HWND window, UINT_PTR asked, UINT_PTR answer, const char* function)
{
    const uint64_t key = timerKey(window, window != nullptr ? asked : answer);
    if (answer != 0 && !holds(Timer, key)) {
        acquired(Timer, key, function);
    }
}

UINT_PTR WINAPI watched_SetTimer(HWND window, UINT_PTR number, UINT period, TIMERPROC procedure)
{
    const UINT_PTR answer = real<row_SetTimer, decltype(&SetTimer)>()(window, number, period, procedure);
    timerSet(window, number, answer, "SetTimer");
    return answer;
}

UINT_PTR WINAPI watched_SetCoalescableTimer(HWND window, UINT_PTR number, UINT period, TIMERPROC procedure,
                                            ULONG tolerance)
{
    using Function = UINT_PTR(WINAPI*)(HWND, UINT_PTR, UINT, TIMERPROC, ULONG);
    const UINT_PTR answer = real<row_SetCoalescableTimer, Function>()(window, number, period, procedure, tolerance);
    timerSet(window, number, answer, "SetCoalescableTimer");
    return answer;
}

BOOL WINAPI watched_KillTimer(HWND window, UINT_PTR number)
{
    const BOOL done = real<row_KillTimer, decltype(&KillTimer)>()(window, number);
    if (done) {
        released(Timer, timerKey(window, number));
    }
    return done;
}

// Memory reserved is an object; committing more of it is not.
LPVOID WINAPI watched_VirtualAlloc(LPVOID start, SIZE_T size, DWORD type, DWORD protection)
{
    LPVOID made = real<row_VirtualAlloc, decltype(&VirtualAlloc)>()(start, size, type, protection);
    if (made != nullptr && (type & MEM_RESERVE) != 0) {
        acquired(VirtualMemory, keyOf(made), "VirtualAlloc");
    }
    return made;
}

BOOL WINAPI watched_VirtualFree(LPVOID start, SIZE_T size, DWORD type)
{
    const BOOL done = real<row_VirtualFree, decltype(&VirtualFree)>()(start, size, type);
    if (done && (type & MEM_RELEASE) != 0) {
        released(VirtualMemory, keyOf(start));
    }
    return done;
}

// A DLL of Windows' own, or a C runtime, that a library keeps loaded is
// harmless: only the others are kept. A DLL that loads its own file (from
// `caller`, a place in its code) keeps itself.
void moduleLoaded(HMODULE module, const char* function, const void* caller)
{
    if (module == nullptr) {
        return;
    }
    const std::string file = moduleFileName(module);
    if (moduleAt(caller) == module) {
        keptItself(file);
    } else if (!file.empty() && !isWindowsDll(file) && !isCRuntime(file)) {
        acquired(LoadedModule, keyOf(module), function);
        // Its calls are the library's too (after its DllMain, here).
        forEachImportSlot(module, hookWatchedSlot);
    }
}

HMODULE WINAPI watched_LoadLibraryA(LPCSTR name)
{
    const HMODULE module = real<row_LoadLibraryA, decltype(&LoadLibraryA)>()(name);
    moduleLoaded(module, "LoadLibraryA", MP_CALLER_ADDRESS());
    return module;
}

HMODULE WINAPI watched_LoadLibraryW(LPCWSTR name)
{
    const HMODULE module = real<row_LoadLibraryW, decltype(&LoadLibraryW)>()(name);
    moduleLoaded(module, "LoadLibraryW", MP_CALLER_ADDRESS());
    return module;
}

HMODULE WINAPI watched_LoadLibraryExA(LPCSTR name, HANDLE file, DWORD flags)
{
    const HMODULE module = real<row_LoadLibraryExA, decltype(&LoadLibraryExA)>()(name, file, flags);
    moduleLoaded(module, "LoadLibraryExA", MP_CALLER_ADDRESS());
    return module;
}

HMODULE WINAPI watched_LoadLibraryExW(LPCWSTR name, HANDLE file, DWORD flags)
{
    const HMODULE module = real<row_LoadLibraryExW, decltype(&LoadLibraryExW)>()(name, file, flags);
    moduleLoaded(module, "LoadLibraryExW", MP_CALLER_ADDRESS());
    return module;
}

// The hook of the row of `function` of the DLL `dll` (lower case, or an
// API set's name), or null: the row's system function is `system`.

FARPROC WINAPI watched_GetProcAddress(HMODULE module, LPCSTR name)
{
    const FARPROC found = real<row_GetProcAddress, decltype(&GetProcAddress)>()(module, name);
    if (found == nullptr || IS_INTRESOURCE(name)) {
        return found;
    }
    void* hook = watchHookFor(moduleFileName(module), name, reinterpret_cast<void*>(found));
    return hook != nullptr ? reinterpret_cast<FARPROC>(hook) : found;
}

// COM on a thread: each initialisation that succeeds (S_OK, or S_FALSE
// where one was made already) is undone by one uninitialisation.
constexpr const char* changedModeWords =
    "asked for another COM model on a thread of the host's, which the host initialised for OLE as a single-threaded "
    "apartment (%s answered RPC_E_CHANGED_MODE): the library's COM calls on it then fail";

// A GUI host's thread is initialised for OLE (a single-threaded apartment)
// before any plug-in's code runs on it. mphost's threads are initialised so
// when the library first asks for COM on one: the same to the library, at
// no cost to the libraries that never use COM.
thread_local bool apartmentMade = false;

void hostApartment()
{
    if (apartmentMade || current.libraryThread) {
        return;
    }
    apartmentMade = true;
    const auto initialise = systemFunction<HRESULT(WINAPI*)(LPVOID)>("ole32.dll", "OleInitialize");
    if (initialise != nullptr) {
        initialise(nullptr);
    }
}

void comInitialised(HRESULT answer, const char* function)
{
    if (answer == S_OK || answer == S_FALSE) {
        acquired(ComInitialisation, thisThread(), function);
    } else if (answer == RPC_E_CHANGED_MODE && !current.libraryThread) {
        char text[320];
        std::snprintf(text, sizeof(text), changedModeWords, function);
        misused(text);
    }
}

HRESULT WINAPI watched_CoInitialize(LPVOID reserved)
{
    hostApartment();
    const HRESULT answer = real<row_CoInitialize, decltype(&CoInitialize)>()(reserved);
    comInitialised(answer, "CoInitialize");
    return answer;
}

HRESULT WINAPI watched_CoInitializeEx(LPVOID reserved, DWORD model)
{
    hostApartment();
    const HRESULT answer = real<row_CoInitializeEx, decltype(&CoInitializeEx)>()(reserved, model);
    comInitialised(answer, "CoInitializeEx");
    return answer;
}

HRESULT WINAPI watched_OleInitialize(LPVOID reserved)
{
    hostApartment();
    const HRESULT answer = real<row_OleInitialize, decltype(&OleInitialize)>()(reserved);
    comInitialised(answer, "OleInitialize");
    return answer;
}

// An uninitialisation the library did not initialise for would undo the
// host's own: it is named, and not passed on, so that the later checks
// run as they would in a host the library had not broken.
template <size_t row>
void comUninitialise(const char* function)
{
    if (released(ComInitialisation, thisThread())) {
        real<row, void(WINAPI*)()>()();
        return;
    }
    misused(std::string("undid a COM initialisation it did not make (") + function +
            " on a thread the host initialised): the host's own COM calls on it then fail");
}

void WINAPI watched_CoUninitialize()
{
    comUninitialise<row_CoUninitialize>("CoUninitialize");
}

void WINAPI watched_OleUninitialize()
{
    comUninitialise<row_OleUninitialize>("OleUninitialize");
}

MMRESULT WINAPI watched_timeBeginPeriod(UINT period)
{
    const MMRESULT answer = real<row_timeBeginPeriod, MMRESULT(WINAPI*)(UINT)>()(period);
    if (answer == TIMERR_NOERROR) {
        acquired(TimerPeriod, period, "timeBeginPeriod");
    }
    return answer;
}

MMRESULT WINAPI watched_timeEndPeriod(UINT period)
{
    const MMRESULT answer = real<row_timeEndPeriod, MMRESULT(WINAPI*)(UINT)>()(period);
    if (answer == TIMERR_NOERROR) {
        released(TimerPeriod, period);
    }
    return answer;
}

// A continuous state is the thread's until it asks for ES_CONTINUOUS alone.
EXECUTION_STATE WINAPI watched_SetThreadExecutionState(EXECUTION_STATE state)
{
    const EXECUTION_STATE answer = real<row_SetThreadExecutionState, decltype(&SetThreadExecutionState)>()(state);
    if (answer != 0 && (state & ES_CONTINUOUS) != 0) {
        released(ExecutionState, thisThread());
        if (state != ES_CONTINUOUS) {
            acquired(ExecutionState, thisThread(), "SetThreadExecutionState");
        }
    }
    return answer;
}

// A handler added is held until it is removed; the null handler (Ctrl+C
// ignored) is a setting of the process, held the same way.
BOOL WINAPI watched_SetConsoleCtrlHandler(PHANDLER_ROUTINE handler, BOOL add)
{
    const BOOL answer = real<row_SetConsoleCtrlHandler, decltype(&SetConsoleCtrlHandler)>()(handler, add);
    if (answer != 0 && add) {
        acquired(ConsoleHandler, keyOf(handler), "SetConsoleCtrlHandler", reinterpret_cast<const void*>(handler),
                 MP_CALLER_ADDRESS());
    } else if (answer != 0) {
        released(ConsoleHandler, keyOf(handler));
    }
    return answer;
}

#define MP_LEDGER_HOOK_own(function, argument) reinterpret_cast<void*>(watched_##function)
#define MP_LEDGER_HOOK_ownAcquires MP_LEDGER_HOOK_own
#define MP_LEDGER_HOOK_ownReleases MP_LEDGER_HOOK_own
#define MP_LEDGER_HOOK_ownBoth MP_LEDGER_HOOK_own
#define MP_LEDGER_HOOK_ownNeither MP_LEDGER_HOOK_own
#define MP_LEDGER_HOOK_shaped(function, shape, argument)                                                               \
    reinterpret_cast<void*>(&Shape<decltype(&::function)>::template shape<row_##function, argument>)
#define MP_LEDGER_HOOK_acquires(function, argument) MP_LEDGER_HOOK_shaped(function, acquires, argument)
#define MP_LEDGER_HOOK_releases(function, argument) MP_LEDGER_HOOK_shaped(function, releases, argument)
#define MP_LEDGER_HOOK_releasesOnZero(function, argument) MP_LEDGER_HOOK_shaped(function, releasesOnZero, argument)
#define MP_LEDGER_HOOK_initialises(function, argument) MP_LEDGER_HOOK_shaped(function, initialises, argument)
#define MP_LEDGER_HOOK_ends(function, argument) MP_LEDGER_HOOK_shaped(function, ends, argument)
#define MP_LEDGER_HOOK_acquiresInto(function, argument) MP_LEDGER_HOOK_shaped(function, acquiresInto, argument)

void* const hooks[rowCount] = {
#define MP_LEDGER_HOOK(dll, function, kind, shape, argument) MP_LEDGER_HOOK_##shape(function, argument),
    MP_LEDGER_FUNCTIONS(MP_LEDGER_HOOK)
#undef MP_LEDGER_HOOK
};

}  // namespace

bool ledgerAvailable()
{
    return true;
}

bool codeStaysLoaded(const void* caller)
{
    return moduleAt(caller) != nullptr;
}

namespace {

// The loader's notification of a DLL loaded: its imports are bound, and
// its DllMain has not run yet.
struct LoadedDll {
    ULONG flags;
    const void* fullName;  // UNICODE_STRINGs
    const void* baseName;
    void* base;
    ULONG size;
};
constexpr ULONG dllLoadedReason = 1;
using DllNotification = VOID(CALLBACK*)(ULONG reason, const LoadedDll* dll, void* context);
using RegisterDllNotification = LONG(NTAPI*)(ULONG flags, DllNotification notification, void* context, void** cookie);

// The folder of the library being loaded, lower case, with its separator:
// the library and the DLLs beside it are hooked as they load. DLLs Windows
// loads for itself meanwhile (a driver of winmm's) are Windows' own.
std::wstring loadingFolder;

std::wstring lowerCase(std::wstring text)
{
    for (wchar_t& c : text) {
        c = static_cast<wchar_t>(towlower(c));
    }
    return text;
}

VOID CALLBACK dllLoaded(ULONG reason, const LoadedDll* dll, void* /*context*/)
{
    if (reason != dllLoadedReason || dll == nullptr || loadingFolder.empty()) {
        return;
    }
    const auto module = static_cast<HMODULE>(dll->base);
    wchar_t path[MAX_PATH] = {};
    if (GetModuleFileNameW(module, path, MAX_PATH) == 0 || lowerCase(path).rfind(loadingFolder, 0) != 0) {
        return;
    }
    forEachImportSlot(module, hookWatchedSlot);
}

}  // namespace

void watchLoads(const std::wstring& libraryPath)
{
    static void* cookie = nullptr;
    const size_t slash = libraryPath.find_last_of(L"\\/");
    loadingFolder = slash == std::wstring::npos ? std::wstring() : lowerCase(libraryPath.substr(0, slash + 1));
    if (cookie != nullptr) {
        return;
    }
    const auto registerNotification =
        systemFunction<RegisterDllNotification>("ntdll.dll", "LdrRegisterDllNotification");
    if (registerNotification != nullptr) {
        registerNotification(0, dllLoaded, nullptr, &cookie);
    }
}

void* ledgerHookFor(const std::string& dll, const char* function, void* system)
{
    for (size_t row = 0; row < rowCount; ++row) {
        if (std::strcmp(function, ledgerFunctions[row].name) == 0 && sameDll(dll, ledgerFunctions[row].dll)) {
            if (system == hooks[row]) {
                return nullptr;  // hooked already
            }
            void* none = nullptr;
            reals[row].compare_exchange_strong(none, system);
            return hooks[row];
        }
    }
    return nullptr;
}

}  // namespace mphost::watch
