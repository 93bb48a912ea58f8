// The kinds of resource the ledger keeps: a row each, in the order of Kind.
#include "Ledger.h"

namespace mphost::watch {

namespace {

// Holds the fixed wording for each kind of resource the ledger tracks: what to call it, what harm
// a leftover one does, and which call gives it back. The table is constant data, and a
// compile-time check ties each row's position to its kind's number, so a kind can serve directly
// as the index of its row. Nothing here runs or changes while the host does. Two harm texts are
// shared by several rows and stand apart from the table; the other rows carry their own, mostly
// because the danger is particular to them, such as a callback into code that has been unloaded.
constexpr const char* gdiHarm =
    "a process has at most 10000 GDI objects, shared by the host and every plug-in, and drawing fails for all of them "
    "once they are spent";
// Shared by the menu, icon, cursor and accelerator table rows. Windows, window classes, timers and
// hooks have their own texts instead, since what they leave behind can call or refer to a
// procedure in the unloaded library, which is worse than a spent quota. A change of wording here
// shows in all four rows.
constexpr const char* userHarm =
    "a process has at most 10000 USER objects, shared by the host and every plug-in, and windows fail for all of them "
    "once they are spent";

}  // namespace

// Each row gives the kind, a hyphenated plural name, the singular and plural for running text, the
// harm, and the remedy. The harm and remedy are fragments without a capital or a full stop, so a
// new row should keep that form. The remedy must fit how the resource was obtained: a device
// context of the library's own takes DeleteDC, while a window's takes ReleaseDC, which is why they
// are separate kinds. The array's size is kindCount, so a row too many is rejected by the compiler
// itself, while a row too few leaves a zeroed one at the end.
constexpr ResourceKind resourceKinds[kindCount] = {
    {ThreadSlot, "thread-slots", "thread-local slot", "thread-local slots",
     "a process has a fixed number of them (1088 under Windows, 1024 natively), and the destructor or callback left "
     "in one runs when a thread ends, in code that is gone once the library is",
     "free each slot the library made before it unloads (pthread_key_delete; TlsFree and FlsFree under Windows)"},
    {GdiPen, "gdi-pens", "GDI pen", "GDI pens", gdiHarm, "DeleteObject each"},
    {GdiBrush, "gdi-brushes", "GDI brush", "GDI brushes", gdiHarm, "DeleteObject each"},
    {GdiFont, "gdi-fonts", "GDI font", "GDI fonts", gdiHarm, "DeleteObject each"},
    {GdiBitmap, "gdi-bitmaps", "GDI bitmap", "GDI bitmaps", gdiHarm, "DeleteObject each"},
    {GdiRegion, "gdi-regions", "GDI region", "GDI regions", gdiHarm, "DeleteObject each"},
    {GdiPalette, "gdi-palettes", "GDI palette", "GDI palettes", gdiHarm, "DeleteObject each"},
    {DeviceContext, "device-contexts", "device context", "device contexts", gdiHarm, "DeleteDC each"},
    {WindowDeviceContext, "window-device-contexts", "window's device context", "windows' device contexts",
     "a window's device context that is not released stays out of the system's cache, and painting fails once the "
     "cache is spent",
     "ReleaseDC each, in the same call that got it"},
    {Window, "windows", "window", "windows",
     "a window outlives its object and its procedure, in the library's code, is called after the library is gone",
     "DestroyWindow each when its object is released"},
    {Menu, "menus", "menu", "menus", userHarm, "DestroyMenu each that is not a window's"},
    {Icon, "icons", "icon", "icons", userHarm, "DestroyIcon each"},
    {Cursor, "cursors", "cursor", "cursors", userHarm, "DestroyCursor each"},
    {AcceleratorTable, "accelerator-tables", "accelerator table", "accelerator tables", userHarm,
     "DestroyAcceleratorTable each"},
    {WindowClass, "window-classes", "window class", "window classes",
     "the class stays registered with its window procedure in the library's code, which is gone once the library is: "
     "a window of it crashes the host, and registering it again after a reload fails (error 1410, the class exists)",
     "UnregisterClass each the library registered, when it unloads"},
    {Timer, "timers", "timer", "timers",
     "a timer outlives its object and calls its procedure, in the library's code, after the library is gone",
     "KillTimer each"},
    {WindowsHook, "windows-hooks", "Windows hook", "Windows hooks",
     "the hook stays in every message of the thread and calls the library's code after the library is gone",
     "UnhookWindowsHookEx each"},
    {GlobalAtom, "global-atoms", "global atom", "global atoms",
     "the global atom table is the whole session's and has 16384 entries at most", "GlobalDeleteAtom each"},
    {CriticalSection, "critical-sections", "critical section", "critical sections",
     "an initialised critical section keeps the system's debugging information, and one in memory that is gone "
     "corrupts the system's list of them",
     "DeleteCriticalSection each before its memory is freed or the library unloads"},
    {RegistryKey, "registry-keys", "registry key", "registry keys",
     "an open key holds a handle and keeps the key from being deleted", "RegCloseKey each"},
    {VirtualMemory, "virtual-memory", "virtual memory region", "virtual memory regions",
     "a 32-bit host has 2 GiB of address space, and what the library reserves stays reserved",
     "VirtualFree each with MEM_RELEASE"},
    {MappedView, "mapped-views", "mapped view", "mapped views", "a view holds address space and keeps its file open",
     "UnmapViewOfFile each"},
    {LoadedModule, "loaded-modules", "loaded module", "loaded modules",
     "a DLL of the library's that stays loaded keeps its code and state in the host, and its DllMain runs at every "
     "thread's start and end",
     "FreeLibrary each DLL the library loaded, before it unloads"},
    {ComInitialisation, "com-initialisations", "COM initialisation", "COM initialisations",
     "COM stays initialised on a thread of the host's in the library's model, and the host's own initialisation of "
     "another model then fails (RPC_E_CHANGED_MODE)",
     "CoUninitialize (or OleUninitialize) each on the thread that made it, before the call returns"},
    {TimerPeriod, "timer-periods", "timer period", "timer periods",
     "the system's timer runs at the period asked for, for every process, which costs power until it is ended",
     "timeEndPeriod each with the period given to timeBeginPeriod"},
    {ThreadPoolWork, "thread-pool-work", "thread-pool work object", "thread-pool work objects",
     "its callback, in the library's code, runs after the library is gone when it is submitted",
     "CloseThreadpoolWork each, after WaitForThreadpoolWorkCallbacks"},
    {ThreadPoolWait, "thread-pool-waits", "thread-pool wait", "thread-pool waits",
     "its callback, in the library's code, runs after the library is gone when its object is signalled",
     "CloseThreadpoolWait each, after SetThreadpoolWait(wait, NULL, NULL)"},
    {ThreadPoolTimer, "thread-pool-timers", "thread-pool timer", "thread-pool timers",
     "its callback, in the library's code, runs after the library is gone when it is due",
     "CloseThreadpoolTimer each, after SetThreadpoolTimer(timer, NULL, 0, 0)"},
    {ExecutionState, "execution-states", "execution state", "execution states",
     "the system stays awake (or its display on) for as long as the thread that asked lives",
     "SetThreadExecutionState(ES_CONTINUOUS) on the same thread once the work is done"},
    {ConsoleHandler, "console-handlers", "console control handler", "console control handlers",
     "the system calls it, in the library's code, when the user presses Ctrl+C or closes the host's console, also "
     "after the library is gone",
     "SetConsoleCtrlHandler(handler, FALSE) each before the library unloads"},
    {VectoredHandler, "vectored-handlers", "vectored exception handler", "vectored exception handlers",
     "it is called, in the library's code, for every exception in the host's process, also after the library is gone",
     "RemoveVectoredExceptionHandler (or RemoveVectoredContinueHandler) each before the library unloads"},
    {DllDirectory, "dll-directories", "DLL search folder", "DLL search folders",
     "the folder stays on the host's search path for DLLs, so that the host loads DLLs from the library's folders",
     "RemoveDllDirectory each before the library unloads"},
    {WindowEventHook, "window-event-hooks", "window event hook", "window event hooks",
     "the hook calls the library's code for the events of every window, also after the library is gone",
     "UnhookWinEvent each"},
};

// Each row is its kind's: a row missing or out of place does not compile.
constexpr bool rowsInOrder()
{
    // Walks the whole table, including rows that were left out of the initialiser: those are
    // zeroed, so their kind reads 0 and differs from any index above 0.
    for (size_t k = 0; k < kindCount; ++k) {
        // Compares the kind's number with the row's index. With the GdiPen and GdiBrush rows
        // swapped, row 1 would hold kind 2 and the check would stop there; with GdiPen entered
        // twice, row 2 would hold kind 1.
        if (resourceKinds[k].kind != k) {
            // The first mismatch settles it. The answer doesn't tell which row is wrong, so after
            // a failed build compare the table with Kind from the top.
            return false;
        }
    }
    // Reached only when every index matched, which also rules out duplicates and gaps. The texts
    // are not compared with anything: words placed in the wrong row still compile.
    return true;
}
// Evaluated by the compiler, so it costs nothing at run time. Adding a kind in the middle of Kind
// renumbers those after it, and the build then fails until its row is inserted at the same place
// here.
static_assert(rowsInOrder(), "the rows of resourceKinds are in the order of Kind");

}  // namespace mphost::watch
