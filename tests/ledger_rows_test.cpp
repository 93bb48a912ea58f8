// The ledger's Windows rows against the export tables of the DLLs they
// name: each row's function is one its DLL exports, and every export that
// makes an object of a kind, found by the export's name, is a row of that
// kind. So a row is the whole family a DLL has, not the functions a broken
// library happens to call.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <string>

#include "host/binary/LibraryFile.h"
#include "host/watch/LedgerFunctions.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

using mphost::watch::Kind;

#if defined(_WIN32)
// The exports of a system DLL, by its file in the system folder.
std::set<std::string> exportsOf(const std::string& dll)
{
    char folder[MAX_PATH] = {};
    GetSystemDirectoryA(folder, MAX_PATH);
    const mphost::LibraryFile file = mphost::readLibraryFile(std::string(folder) + "\\" + dll);
    return {file.exports.begin(), file.exports.end()};
}

// The exports that make an object of a kind, by their names.
struct Family {
    const char* dll;
    const char* pattern;
    Kind kind;
};
const Family families[] = {
    {"gdi32.dll", "(Ext)?CreatePen(Indirect)?", Kind::GdiPen},
    {"gdi32.dll", "Create.*Brush.*", Kind::GdiBrush},
    {"gdi32.dll", "CreateFont.*", Kind::GdiFont},
    {"gdi32.dll", "Create.*Bitmap.*|CreateDIBSection", Kind::GdiBitmap},
    {"gdi32.dll", "(Ext)?Create.*(Rgn|Region).*|PathToRegion", Kind::GdiRegion},
    {"gdi32.dll", "Create.*Palette", Kind::GdiPalette},
    {"gdi32.dll", "Create(DC|IC|CompatibleDC)[AW]?", Kind::DeviceContext},
    {"user32.dll", "Get(Window)?DC(Ex)?", Kind::WindowDeviceContext},
    // (not CreateDialogIndirectParamAorW, user32's own undocumented one)
    {"user32.dll", "Create(WindowEx|Dialog.*Param|MDIWindow)[AW]", Kind::Window},
    {"user32.dll", "Create(Popup)?Menu|LoadMenu.*", Kind::Menu},
    {"user32.dll", "CreateIcon.*|CopyIcon", Kind::Icon},
    {"user32.dll", "CreateCursor", Kind::Cursor},
    {"user32.dll", "(CreateAcceleratorTable|LoadAccelerators)[AW]", Kind::AcceleratorTable},
    {"user32.dll", "LoadBitmap[AW]", Kind::GdiBitmap},
    {"user32.dll", "RegisterClass(Ex)?[AW]", Kind::WindowClass},
    {"user32.dll", "Set(Coalescable)?Timer", Kind::Timer},
    {"user32.dll", "SetWindowsHook(Ex)?[AW]", Kind::WindowsHook},
    {"kernel32.dll", "GlobalAddAtom[AW]", Kind::GlobalAtom},
    {"kernel32.dll", "InitializeCriticalSection.*", Kind::CriticalSection},
    {"kernel32.dll", "(Tls|Fls)Alloc", Kind::ThreadSlot},
    {"kernel32.dll", "VirtualAlloc", Kind::VirtualMemory},
    {"kernel32.dll", "MapViewOfFile(Ex)?", Kind::MappedView},
    {"kernel32.dll", "LoadLibrary(Ex)?[AW]", Kind::LoadedModule},
    {"kernel32.dll", "CreateThreadpoolWork", Kind::ThreadPoolWork},
    {"kernel32.dll", "CreateThreadpoolWait", Kind::ThreadPoolWait},
    {"kernel32.dll", "CreateThreadpoolTimer", Kind::ThreadPoolTimer},
    {"kernel32.dll", "SetThreadExecutionState", Kind::ExecutionState},
    {"advapi32.dll", "Reg(Open|Create)Key(Ex)?[AW]|RegOpenCurrentUser|RegOpenUserClassesRoot|RegConnectRegistry[AW]",
     Kind::RegistryKey},
    {"ole32.dll", "(Co|Ole)Initialize(Ex)?", Kind::ComInitialisation},
    {"winmm.dll", "timeBeginPeriod", Kind::TimerPeriod},
};

bool isRow(const std::string& dll, const std::string& name, Kind kind, bool acquiring)
{
    const auto* end = mphost::watch::ledgerFunctions + mphost::watch::ledgerFunctionCount;
    return std::any_of(mphost::watch::ledgerFunctions, end, [&](const mphost::watch::LedgerFunction& row) {
        return row.dll == dll && row.name == name && row.kind == kind && row.acquires == acquiring;
    });
}

TEST(LedgerRows, EachRowIsAnExportOfItsDll)
{
    std::map<std::string, std::set<std::string>> exports;
    for (size_t i = 0; i < mphost::watch::ledgerFunctionCount; ++i) {
        const mphost::watch::LedgerFunction& row = mphost::watch::ledgerFunctions[i];
        if (exports.count(row.dll) == 0) {
            exports[row.dll] = exportsOf(row.dll);
        }
        EXPECT_EQ(exports[row.dll].count(row.name), 1U) << row.name << " is not an export of " << row.dll;
    }
}

TEST(LedgerRows, EveryExportOfAFamilyIsARow)
{
    size_t matched = 0;
    for (const Family& family : families) {
        const std::regex pattern(family.pattern);
        for (const std::string& name : exportsOf(family.dll)) {
            if (std::regex_match(name, pattern)) {
                ++matched;
                EXPECT_TRUE(isRow(family.dll, name, family.kind, true))
                    << family.dll << " exports " << name << ", which makes "
                    << mphost::watch::resourceKinds[family.kind].many << ": the ledger has no row for it";
            }
        }
    }
    // Each family found in its DLL, at least once.
    EXPECT_GE(matched, std::size(families));
}
#endif

// Each kind the ledger keeps under Windows has a function that acquires it
// and one that gives it back, or a hook of its own that does both.
TEST(LedgerRows, EveryKindIsAcquiredAndGivenBack)
{
    for (size_t k = 0; k < mphost::watch::kindCount; ++k) {
        const auto kind = static_cast<Kind>(k);
        EXPECT_FALSE(mphost::watch::functionsOf(kind, true).empty()) << mphost::watch::resourceKinds[k].many;
        const bool givenBackByDeleteObject = kind == Kind::GdiPen || kind == Kind::GdiBrush || kind == Kind::GdiFont ||
                                             kind == Kind::GdiBitmap || kind == Kind::GdiRegion ||
                                             kind == Kind::GdiPalette;
        EXPECT_TRUE(givenBackByDeleteObject || !mphost::watch::functionsOf(kind, false).empty())
            << mphost::watch::resourceKinds[k].many << " are never given back";
    }
}

}  // namespace
