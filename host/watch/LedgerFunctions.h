// The system functions the ledger hooks under Windows, as data: each is
// the function of a DLL that acquires or gives back an object of a kind.
// The rows are one list (MP_LEDGER_FUNCTIONS), from which Ledger.win32.cpp
// makes the hooks and LedgerFunctions.cpp the table every build has, for
// the explanations and for the test that holds the rows against the DLLs'
// export tables.
#pragma once

#include <cstddef>
#include <string>

#include "Ledger.h"

namespace mphost::watch {

// X(DLL, FUNCTION, KIND, SHAPE, ARGUMENT): SHAPE is a template of
// Ledger.win32.cpp's Shape (acquires, acquiresInto and initialises acquire;
// releases, releasesOnZero and ends give back), or for a hook of its own
// (watched_FUNCTION) ownAcquires, ownReleases, ownBoth or ownNeither; ARGUMENT the
// index of the argument the shape reads, where it reads one.
#define MP_LEDGER_FUNCTIONS(X)                                                                                         \
    X("kernel32.dll", TlsAlloc, ThreadSlot, ownAcquires, 0)                                                            \
    X("kernel32.dll", TlsFree, ThreadSlot, releases, 0)                                                                \
    X("kernel32.dll", FlsAlloc, ThreadSlot, ownAcquires, 0)                                                            \
    X("kernel32.dll", FlsFree, ThreadSlot, ownReleases, 0)                                                             \
    X("gdi32.dll", CreatePen, GdiPen, acquires, 0)                                                                     \
    X("gdi32.dll", CreatePenIndirect, GdiPen, acquires, 0)                                                             \
    X("gdi32.dll", ExtCreatePen, GdiPen, acquires, 0)                                                                  \
    X("gdi32.dll", CreateBrushIndirect, GdiBrush, acquires, 0)                                                         \
    X("gdi32.dll", CreateDIBPatternBrush, GdiBrush, acquires, 0)                                                       \
    X("gdi32.dll", CreateDIBPatternBrushPt, GdiBrush, acquires, 0)                                                     \
    X("gdi32.dll", CreateHatchBrush, GdiBrush, acquires, 0)                                                            \
    X("gdi32.dll", CreatePatternBrush, GdiBrush, acquires, 0)                                                          \
    X("gdi32.dll", CreateSolidBrush, GdiBrush, acquires, 0)                                                            \
    X("gdi32.dll", CreateFontA, GdiFont, acquires, 0)                                                                  \
    X("gdi32.dll", CreateFontW, GdiFont, acquires, 0)                                                                  \
    X("gdi32.dll", CreateFontIndirectA, GdiFont, acquires, 0)                                                          \
    X("gdi32.dll", CreateFontIndirectW, GdiFont, acquires, 0)                                                          \
    X("gdi32.dll", CreateFontIndirectExA, GdiFont, acquires, 0)                                                        \
    X("gdi32.dll", CreateFontIndirectExW, GdiFont, acquires, 0)                                                        \
    X("gdi32.dll", CreateBitmap, GdiBitmap, acquires, 0)                                                               \
    X("gdi32.dll", CreateBitmapIndirect, GdiBitmap, acquires, 0)                                                       \
    X("gdi32.dll", CreateCompatibleBitmap, GdiBitmap, acquires, 0)                                                     \
    X("gdi32.dll", CreateDIBitmap, GdiBitmap, acquires, 0)                                                             \
    X("gdi32.dll", CreateDIBSection, GdiBitmap, acquires, 0)                                                           \
    X("gdi32.dll", CreateDiscardableBitmap, GdiBitmap, acquires, 0)                                                    \
    X("user32.dll", LoadBitmapA, GdiBitmap, acquires, 0)                                                               \
    X("user32.dll", LoadBitmapW, GdiBitmap, acquires, 0)                                                               \
    X("gdi32.dll", CreateEllipticRgn, GdiRegion, acquires, 0)                                                          \
    X("gdi32.dll", CreateEllipticRgnIndirect, GdiRegion, acquires, 0)                                                  \
    X("gdi32.dll", CreatePolygonRgn, GdiRegion, acquires, 0)                                                           \
    X("gdi32.dll", CreatePolyPolygonRgn, GdiRegion, acquires, 0)                                                       \
    X("gdi32.dll", CreateRectRgn, GdiRegion, acquires, 0)                                                              \
    X("gdi32.dll", CreateRectRgnIndirect, GdiRegion, acquires, 0)                                                      \
    X("gdi32.dll", CreateRoundRectRgn, GdiRegion, acquires, 0)                                                         \
    X("gdi32.dll", ExtCreateRegion, GdiRegion, acquires, 0)                                                            \
    X("gdi32.dll", PathToRegion, GdiRegion, acquires, 0)                                                               \
    X("gdi32.dll", CreatePalette, GdiPalette, acquires, 0)                                                             \
    X("gdi32.dll", CreateHalftonePalette, GdiPalette, acquires, 0)                                                     \
    X("gdi32.dll", DeleteObject, GdiPen, ownReleases, 0)                                                               \
    X("gdi32.dll", CreateDCA, DeviceContext, acquires, 0)                                                              \
    X("gdi32.dll", CreateDCW, DeviceContext, acquires, 0)                                                              \
    X("gdi32.dll", CreateICA, DeviceContext, acquires, 0)                                                              \
    X("gdi32.dll", CreateICW, DeviceContext, acquires, 0)                                                              \
    X("gdi32.dll", CreateCompatibleDC, DeviceContext, acquires, 0)                                                     \
    X("gdi32.dll", DeleteDC, DeviceContext, releases, 0)                                                               \
    X("user32.dll", GetDC, WindowDeviceContext, acquires, 0)                                                           \
    X("user32.dll", GetDCEx, WindowDeviceContext, acquires, 0)                                                         \
    X("user32.dll", GetWindowDC, WindowDeviceContext, acquires, 0)                                                     \
    X("user32.dll", ReleaseDC, WindowDeviceContext, releases, 1)                                                       \
    X("user32.dll", CreateWindowExA, Window, acquires, 0)                                                              \
    X("user32.dll", CreateWindowExW, Window, acquires, 0)                                                              \
    X("user32.dll", CreateDialogParamA, Window, acquires, 0)                                                           \
    X("user32.dll", CreateDialogParamW, Window, acquires, 0)                                                           \
    X("user32.dll", CreateDialogIndirectParamA, Window, acquires, 0)                                                   \
    X("user32.dll", CreateDialogIndirectParamW, Window, acquires, 0)                                                   \
    X("user32.dll", CreateMDIWindowA, Window, acquires, 0)                                                             \
    X("user32.dll", CreateMDIWindowW, Window, acquires, 0)                                                             \
    X("user32.dll", DestroyWindow, Window, releases, 0)                                                                \
    X("user32.dll", CreateMenu, Menu, acquires, 0)                                                                     \
    X("user32.dll", CreatePopupMenu, Menu, acquires, 0)                                                                \
    X("user32.dll", LoadMenuA, Menu, acquires, 0)                                                                      \
    X("user32.dll", LoadMenuW, Menu, acquires, 0)                                                                      \
    X("user32.dll", LoadMenuIndirectA, Menu, acquires, 0)                                                              \
    X("user32.dll", LoadMenuIndirectW, Menu, acquires, 0)                                                              \
    X("user32.dll", DestroyMenu, Menu, releases, 0)                                                                    \
    X("user32.dll", CreateIcon, Icon, acquires, 0)                                                                     \
    X("user32.dll", CreateIconIndirect, Icon, acquires, 0)                                                             \
    X("user32.dll", CreateIconFromResource, Icon, acquires, 0)                                                         \
    X("user32.dll", CreateIconFromResourceEx, Icon, acquires, 0)                                                       \
    X("user32.dll", CopyIcon, Icon, acquires, 0)                                                                       \
    X("user32.dll", DestroyIcon, Icon, releases, 0)                                                                    \
    X("user32.dll", CreateCursor, Cursor, acquires, 0)                                                                 \
    X("user32.dll", DestroyCursor, Cursor, releases, 0)                                                                \
    X("user32.dll", CreateAcceleratorTableA, AcceleratorTable, acquires, 0)                                            \
    X("user32.dll", CreateAcceleratorTableW, AcceleratorTable, acquires, 0)                                            \
    X("user32.dll", LoadAcceleratorsA, AcceleratorTable, acquires, 0)                                                  \
    X("user32.dll", LoadAcceleratorsW, AcceleratorTable, acquires, 0)                                                  \
    X("user32.dll", DestroyAcceleratorTable, AcceleratorTable, releases, 0)                                            \
    X("user32.dll", RegisterClassA, WindowClass, acquires, 0)                                                          \
    X("user32.dll", RegisterClassW, WindowClass, acquires, 0)                                                          \
    X("user32.dll", RegisterClassExA, WindowClass, acquires, 0)                                                        \
    X("user32.dll", RegisterClassExW, WindowClass, acquires, 0)                                                        \
    X("user32.dll", UnregisterClassA, WindowClass, ownReleases, 0)                                                     \
    X("user32.dll", UnregisterClassW, WindowClass, ownReleases, 0)                                                     \
    X("user32.dll", SetTimer, Timer, ownAcquires, 0)                                                                   \
    X("user32.dll", SetCoalescableTimer, Timer, ownAcquires, 0)                                                        \
    X("user32.dll", KillTimer, Timer, ownReleases, 0)                                                                  \
    X("user32.dll", SetWindowsHookA, WindowsHook, acquires, 0)                                                         \
    X("user32.dll", SetWindowsHookW, WindowsHook, acquires, 0)                                                         \
    X("user32.dll", SetWindowsHookExA, WindowsHook, acquires, 0)                                                       \
    X("user32.dll", SetWindowsHookExW, WindowsHook, acquires, 0)                                                       \
    X("user32.dll", UnhookWindowsHookEx, WindowsHook, releases, 0)                                                     \
    X("kernel32.dll", GlobalAddAtomA, GlobalAtom, acquires, 0)                                                         \
    X("kernel32.dll", GlobalAddAtomW, GlobalAtom, acquires, 0)                                                         \
    X("kernel32.dll", GlobalDeleteAtom, GlobalAtom, releasesOnZero, 0)                                                 \
    X("kernel32.dll", InitializeCriticalSection, CriticalSection, initialises, 0)                                      \
    X("kernel32.dll", InitializeCriticalSectionAndSpinCount, CriticalSection, initialises, 0)                          \
    X("kernel32.dll", InitializeCriticalSectionEx, CriticalSection, initialises, 0)                                    \
    X("kernel32.dll", DeleteCriticalSection, CriticalSection, ends, 0)                                                 \
    X("advapi32.dll", RegOpenKeyA, RegistryKey, acquiresInto, 2)                                                       \
    X("advapi32.dll", RegOpenKeyW, RegistryKey, acquiresInto, 2)                                                       \
    X("advapi32.dll", RegOpenKeyExA, RegistryKey, acquiresInto, 4)                                                     \
    X("advapi32.dll", RegOpenKeyExW, RegistryKey, acquiresInto, 4)                                                     \
    X("advapi32.dll", RegCreateKeyA, RegistryKey, acquiresInto, 2)                                                     \
    X("advapi32.dll", RegCreateKeyW, RegistryKey, acquiresInto, 2)                                                     \
    X("advapi32.dll", RegCreateKeyExA, RegistryKey, acquiresInto, 7)                                                   \
    X("advapi32.dll", RegCreateKeyExW, RegistryKey, acquiresInto, 7)                                                   \
    X("advapi32.dll", RegOpenCurrentUser, RegistryKey, acquiresInto, 1)                                                \
    X("advapi32.dll", RegOpenUserClassesRoot, RegistryKey, acquiresInto, 3)                                            \
    X("advapi32.dll", RegConnectRegistryA, RegistryKey, acquiresInto, 2)                                               \
    X("advapi32.dll", RegConnectRegistryW, RegistryKey, acquiresInto, 2)                                               \
    X("advapi32.dll", RegCloseKey, RegistryKey, releasesOnZero, 0)                                                     \
    X("kernel32.dll", VirtualAlloc, VirtualMemory, ownAcquires, 0)                                                     \
    X("kernel32.dll", VirtualFree, VirtualMemory, ownReleases, 0)                                                      \
    X("kernel32.dll", MapViewOfFile, MappedView, acquires, 0)                                                          \
    X("kernel32.dll", MapViewOfFileEx, MappedView, acquires, 0)                                                        \
    X("kernel32.dll", UnmapViewOfFile, MappedView, releases, 0)                                                        \
    X("kernel32.dll", LoadLibraryA, LoadedModule, ownAcquires, 0)                                                      \
    X("kernel32.dll", LoadLibraryW, LoadedModule, ownAcquires, 0)                                                      \
    X("kernel32.dll", LoadLibraryExA, LoadedModule, ownAcquires, 0)                                                    \
    X("kernel32.dll", LoadLibraryExW, LoadedModule, ownAcquires, 0)                                                    \
    X("kernel32.dll", FreeLibrary, LoadedModule, releases, 0)                                                          \
    X("kernel32.dll", GetProcAddress, LoadedModule, ownNeither, 0)                                                     \
    X("ole32.dll", CoInitialize, ComInitialisation, ownAcquires, 0)                                                    \
    X("ole32.dll", CoInitializeEx, ComInitialisation, ownAcquires, 0)                                                  \
    X("ole32.dll", OleInitialize, ComInitialisation, ownAcquires, 0)                                                   \
    X("ole32.dll", CoUninitialize, ComInitialisation, ownReleases, 0)                                                  \
    X("ole32.dll", OleUninitialize, ComInitialisation, ownReleases, 0)                                                 \
    X("winmm.dll", timeBeginPeriod, TimerPeriod, ownAcquires, 0)                                                       \
    X("winmm.dll", timeEndPeriod, TimerPeriod, ownReleases, 0)                                                         \
    X("kernel32.dll", CreateThreadpoolWork, ThreadPoolWork, acquires, 0)                                               \
    X("kernel32.dll", CloseThreadpoolWork, ThreadPoolWork, ends, 0)                                                    \
    X("kernel32.dll", CreateThreadpoolWait, ThreadPoolWait, acquires, 0)                                               \
    X("kernel32.dll", CloseThreadpoolWait, ThreadPoolWait, ends, 0)                                                    \
    X("kernel32.dll", CreateThreadpoolTimer, ThreadPoolTimer, acquires, 0)                                             \
    X("kernel32.dll", CloseThreadpoolTimer, ThreadPoolTimer, ends, 0)                                                  \
    X("kernel32.dll", SetThreadExecutionState, ExecutionState, ownBoth, 0)                                             \
    X("kernel32.dll", SetConsoleCtrlHandler, ConsoleHandler, ownBoth, 0)                                               \
    X("kernel32.dll", AddVectoredExceptionHandler, VectoredHandler, acquires, 0)                                       \
    X("kernel32.dll", AddVectoredContinueHandler, VectoredHandler, acquires, 0)                                        \
    X("kernel32.dll", RemoveVectoredExceptionHandler, VectoredHandler, releases, 0)                                    \
    X("kernel32.dll", RemoveVectoredContinueHandler, VectoredHandler, releases, 0)                                     \
    X("kernel32.dll", AddDllDirectory, DllDirectory, acquires, 0)                                                      \
    X("kernel32.dll", RemoveDllDirectory, DllDirectory, releases, 0)                                                   \
    X("user32.dll", SetWinEventHook, WindowEventHook, acquires, 0)                                                     \
    X("user32.dll", UnhookWinEvent, WindowEventHook, releases, 0)

struct LedgerFunction {
    const char* dll;   // "gdi32.dll"
    const char* name;  // "CreateSolidBrush"
    Kind kind;
    bool acquires;
    bool givesBack;  // neither for GetProcAddress, which hands out the others
};

extern const LedgerFunction ledgerFunctions[];
extern const size_t ledgerFunctionCount;

// "CreatePen, CreatePenIndirect and ExtCreatePen (gdi32.dll)": the functions
// of a kind that acquire (or that give back) under Windows, or "".
std::string functionsOf(Kind kind, bool acquiring);

}  // namespace mphost::watch
