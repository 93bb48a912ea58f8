// The ledger: what a library takes from the system besides memory, and has
// not given back. It is one table of resource kinds (resourceKinds), each
// row the words its messages use and the fix; each platform's half hooks
// the functions that acquire and give back a kind, as the allocation watch
// hooks the allocator (natively they are interposed in mphost's
// executable; on Windows the library's import slots for them are pointed
// here, in the same walk as the allocator's), and tells the ledger.
//
// An entry is a kind and a key: the object's handle, or for a count that
// each acquisition raises and each release lowers (an initialisation per
// thread, a period asked for) the thread or the value, so that a release
// gives back the latest entry of its kind with its key. Entries are made
// only while the library's allocations would be tracked (in a call into the
// library, or on a thread it started), and name the call.
//
// What stays apart: the blocks of memory (AllocationWatch.h), which are
// guarded and filled besides; the handles and threads the system counts
// (ProcessCounts.h), which see what no hook does; and the settings of the
// process (ProcessState.h), which are read and put back, not acquired.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mphost::watch {

enum Kind : size_t;

struct ResourceKind {
    Kind kind;         // the row's own kind
    const char* id;    // "gdi-brushes": the topic "ledger.gdi-brushes"
    const char* one;   // "GDI brush"
    const char* many;  // "GDI brushes"
    // Why one still held matters.
    const char* harm;
    const char* fix;  // what the library does instead: "DeleteObject each"
};

// The kinds, in the order of their rows (LedgerKinds.cpp). Natively only
// the thread-local slots are acquired; the others are Windows'.
enum Kind : size_t {
    ThreadSlot,
    GdiPen,
    GdiBrush,
    GdiFont,
    GdiBitmap,
    GdiRegion,
    GdiPalette,
    DeviceContext,
    WindowDeviceContext,
    Window,
    Menu,
    Icon,
    Cursor,
    AcceleratorTable,
    WindowClass,
    Timer,
    WindowsHook,
    GlobalAtom,
    CriticalSection,
    RegistryKey,
    VirtualMemory,
    MappedView,
    LoadedModule,
    ComInitialisation,
    TimerPeriod,
    ThreadPoolWork,
    ThreadPoolWait,
    ThreadPoolTimer,
    ExecutionState,
    ConsoleHandler,
    VectoredHandler,
    DllDirectory,
    WindowEventHook,
    kindCount,
};

extern const ResourceKind resourceKinds[kindCount];

// `function` (a literal) acquired `key` of `kind`; `code` is the library's
// function the object calls back later (a slot's destructor), or null;
// `caller` the place of the code that asked, or null where it is unknown.
void acquired(Kind kind, uint64_t key, const char* function, const void* code = nullptr, const void* caller = nullptr);

// Whether the code at `caller` is still loaded: what a DLL acquired that
// stays in the process once the library is gone (MinGW's shared runtime,
// which keeps itself) keeps its code too, and is that DLL's, not held
// against the library. False natively, where no caller is kept.
bool codeStaysLoaded(const void* caller);
// `key` of `kind` was given back: the latest entry with that key leaves.
// False where none was held.
bool released(Kind kind, uint64_t key);
// Whether an entry of `kind` with `key` is held.
bool holds(Kind kind, uint64_t key);
// A misuse a hook saw in a library call (`what`, without the call, which
// is added), kept until taken: the first since the last take, or "".
void misused(const std::string& what);
std::string takeMisuse();

// Whether the functions of the kinds are hooked in this build.
bool ledgerAvailable();

// A DLL that loaded its own file keeps itself loaded (MinGW's shared libgcc
// does, in its start-up code): that load is the DLL's staying, not an
// entry held against the library. `file` is its path.
void keptItself(const std::string& file);
// The files of the DLLs that kept themselves so far, in the order seen.
std::vector<std::string> filesKeepingThemselves();

// Under Windows, the imports of the library at `libraryPath` and of the
// DLLs beside it are hooked as each loads, once its imports are bound and
// before its DllMain runs: call before loading it. Elsewhere nothing is
// needed.
void watchLoads(const std::wstring& libraryPath);

// The entries still held, in words, grouped by kind and by the function
// and call that acquired them: "50 thread-local slots (made by
// pthread_key_create in createModuleInstance('My OLK TxMemory', kind 1),
// 50 times, each with a destructor of the library's): a process has ...; free each
// ...", or "" for none.
std::string heldText();

// Everything still held, the C runtime's own set-up too, in words: what
// the report keeps of a library's unload whether or not it fails; "" for
// nothing.
std::string everythingHeldText();

// The acquisitions so far, counted: the entries made from one count to a
// later one are a window.
uint64_t nextEntry();
// What the window [from, to) acquired and still holds, in words: "50 GDI
// brushes made with CreateSolidBrush in createModuleInstance('My Thing',
// kind 1): DeleteObject each", or "".
std::string keptInWindow(uint64_t from, uint64_t to);

}  // namespace mphost::watch
