// The inventory under Windows: each process-wide and thread-wide setting
// that kernel32, user32, gdi32, ntdll and the shared C runtimes let a
// process read back, with the setter that puts it back.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ProcessStateProbes.h"
#include "SettingsInventory.h"

namespace mphost::state {

namespace {

std::string number(unsigned long long value)
{
    return std::to_string(value);
}

// Reads the leading digits and answers 0 for a text that has none, so a caller that must tell "?"
// from 0 has to check for it first.
unsigned long long numberOf(const std::string& text)
{
    return std::strtoull(text.c_str(), nullptr, 10);
}

// The call wants both pointers, but only the process's mask is reported; the system's mask is not
// a setting of the process.
std::string processors()
{
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    return GetProcessAffinityMask(GetCurrentProcess(), &process, &system) ? number(process) : "?";
}

// Windows answers whether the boost is disabled, so "1" means no boost. The setter takes the same
// flag, which is why the table's restore passes saved == "1" on without turning it round.
std::string processBoost()
{
    BOOL disabled = FALSE;
    return GetProcessPriorityBoost(GetCurrentProcess(), &disabled) ? number(disabled ? 1 : 0) : "?";
}

std::string threadBoost()
{
    BOOL disabled = FALSE;
    return GetThreadPriorityBoost(GetCurrentThread(), &disabled) ? number(disabled ? 1 : 0) : "?";
}

// Level and flags are set by one call, so they form one reading, with a space between them: level
// 640 and flags 0 read "640 0".
std::string shutdownOrder()
{
    DWORD level = 0;
    DWORD flags = 0;
    return GetProcessShutdownParameters(&level, &flags) ? number(level) + " " + number(flags) : "?";
}

// A reading without a space, such as "?", is refused before anything is set. In "640 0" the space
// is at place 3, so the level is the text before it and the flags start at place 4.
bool restoreShutdownOrder(const std::string& saved)
{
    const size_t space = saved.find(' ');
    return space != std::string::npos &&
           SetProcessShutdownParameters(static_cast<DWORD>(numberOf(saved.substr(0, space))),
                                        static_cast<DWORD>(numberOf(saved.substr(space + 1))));
}

std::string workingSetLimits()
{
    SIZE_T least = 0;
    SIZE_T most = 0;
    DWORD flags = 0;
    return GetProcessWorkingSetSizeEx(GetCurrentProcess(), &least, &most, &flags) ? number(flags) : "?";
}

// A function of a system DLL that Windows 7 or Wine may lack: null there,
// and its row reads "?".
template <typename Function>
Function systemFunction(const char* dll, const char* name)
{
    // Finds only a module that is loaded already, so taking a reading brings no library into the
    // process.
    const HMODULE module = GetModuleHandleA(dll);
    // The step through void* keeps GCC from warning about a cast between unlike function types.
    return module == nullptr ? nullptr
                             : reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// A processor's number counts within its group, so neither means anything alone: processor 5 of
// group 0 reads "0:5".
std::string threadIdealProcessor()
{
    PROCESSOR_NUMBER ideal = {};
    return GetThreadIdealProcessorEx(GetCurrentThread(), &ideal) ? number(ideal.Group) + ":" + number(ideal.Number)
                                                                 : "?";
}

// A reading "group:value" in its two numbers; false where it is not one.
bool groupAndValue(const std::string& saved, unsigned long long& group, unsigned long long& value)
{
    const size_t colon = saved.find(':');
    // A failed reading "?" has no colon, so both restores that use this stop here and set nothing.
    if (colon == std::string::npos) {
        return false;
    }
    group = numberOf(saved.substr(0, colon));
    value = numberOf(saved.substr(colon + 1));
    return true;
}

bool restoreThreadIdealProcessor(const std::string& saved)
{
    unsigned long long group = 0;
    unsigned long long number = 0;
    if (!groupAndValue(saved, group, number)) {
        return false;
    }
    PROCESSOR_NUMBER ideal = {};
    ideal.Group = static_cast<WORD>(group);
    ideal.Number = static_cast<BYTE>(number);
    return SetThreadIdealProcessorEx(GetCurrentThread(), &ideal, nullptr) != 0;
}

// Windows has no getter that matches SetThreadAffinityMask, so the group form serves for both
// setters. The mask is written in decimal: processors 0 and 2 of group 0 are bits 1 and 4, and
// read "0:5".
std::string threadProcessors()
{
    GROUP_AFFINITY affinity = {};
    return GetThreadGroupAffinity(GetCurrentThread(), &affinity) ? number(affinity.Group) + ":" + number(affinity.Mask)
                                                                 : "?";
}

bool restoreThreadProcessors(const std::string& saved)
{
    unsigned long long group = 0;
    unsigned long long mask = 0;
    if (!groupAndValue(saved, group, mask)) {
        return false;
    }
    // Zeroed first because Windows refuses a GROUP_AFFINITY whose reserved fields are not zero.
    GROUP_AFFINITY affinity = {};
    affinity.Group = static_cast<WORD>(group);
    affinity.Mask = static_cast<KAFFINITY>(mask);
    return SetThreadGroupAffinity(GetCurrentThread(), &affinity, nullptr) != 0;
}

// SetThreadStackGuarantee with 0 asks for nothing and answers the size.
std::string stackGuarantee()
{
    ULONG size = 0;
    return SetThreadStackGuarantee(&size) ? number(size) : "?";
}

// The size goes in and out through the same pointer: Windows writes the former size over it, so
// the call needs a variable of its own.
bool restoreStackGuarantee(const std::string& saved)
{
    ULONG size = static_cast<ULONG>(numberOf(saved));
    return SetThreadStackGuarantee(&size) != 0;
}

std::string threadName()
{
    using Get = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    // Kept after the first lookup, since kernel32.dll stays loaded for the life of the process and
    // the answer cannot change.
    static const auto get = systemFunction<Get>("kernel32.dll", "GetThreadDescription");
    PWSTR name = nullptr;
    if (get == nullptr || FAILED(get(GetCurrentThread(), &name)) || name == nullptr) {
        return "?";
    }
    std::string text;
    for (const wchar_t* c = name; *c != 0; ++c) {
        // Narrowed by hand: characters from 128 up become '?', so the reading is plain ASCII
        // whatever the code page.
        text += *c < 128 ? static_cast<char>(*c) : '?';
    }
    // Windows allocates the name and leaves it to the caller to free, which has to wait until the
    // text has been copied.
    LocalFree(name);
    return "\"" + text + "\"";
}

std::string consoleTitle()
{
    wchar_t title[1024] = {};
    const DWORD length = GetConsoleTitleW(title, 1024);
    std::string text;
    // The second bound keeps the index inside `title` whatever length is answered.
    for (DWORD i = 0; i < length && i < 1024; ++i) {
        text += title[i] < 128 ? static_cast<char>(title[i]) : '?';
    }
    return "\"" + text + "\"";
}

// One field per standard handle, in the order input, output, error, with "-" for a handle that is
// no console, as when it is redirected to a file: "503 3 -". The restore in the table relies on
// this order and on there being three fields.
std::string consoleModes()
{
    std::string text;
    for (const DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        DWORD mode = 0;
        text += (text.empty() ? "" : " ") + (GetConsoleMode(GetStdHandle(which), &mode) ? number(mode) : "-");
    }
    return text;
}

std::string outputAttributes()
{
    CONSOLE_SCREEN_BUFFER_INFO information = {};
    return GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &information) ? number(information.wAttributes)
                                                                                     : "-";
}

// Windows answers this for 32-bit processes only, so a 64-bit host reads "?".
std::string processDepPolicy()
{
    DWORD flags = 0;
    BOOL permanent = FALSE;
    return GetProcessDEPPolicy(GetCurrentProcess(), &flags, &permanent) ? number(flags) : "?";
}

// The getter comes in as a pointer, null where the system lacks it. It is called twice: without a
// buffer to learn the size, then with one of that size. A list of more than 4096 characters counts
// as a failed reading.
std::string preferredLanguages(BOOL(WINAPI* get)(DWORD, PULONG, PZZWSTR, PULONG))
{
    ULONG count = 0;
    ULONG size = 0;
    if (get == nullptr || !get(MUI_LANGUAGE_NAME, &count, nullptr, &size) || size > 4096) {
        return "?";
    }
    std::wstring names(size, L'\0');
    if (!get(MUI_LANGUAGE_NAME, &count, names.data(), &size)) {
        return "?";
    }
    std::string text;
    for (const wchar_t c : names) {
        // The list has a zero after each name and one more at its end. Each zero becomes a space,
        // so en-US and de-DE read as the two names with a space between them and two after.
        text += c == 0 ? ' ' : c < 128 ? static_cast<char>(c) : '?';
    }
    return text;
}

std::string dpiAwareness()
{
    using IsAware = BOOL(WINAPI*)();
    static const auto isAware = systemFunction<IsAware>("user32.dll", "IsProcessDPIAware");
    return isAware == nullptr ? "?" : number(isAware() ? 1 : 0);
}

std::string threadDpiAwareness()
{
    using Context = void*;
    using GetContext = Context(WINAPI*)();
    using Awareness = int(WINAPI*)(Context);
    // One function gives the thread's context and the other turns it into a number, so the row
    // reads "?" if either is missing.
    static const auto get = systemFunction<GetContext>("user32.dll", "GetThreadDpiAwarenessContext");
    static const auto awareness = systemFunction<Awareness>("user32.dll", "GetAwarenessFromDpiAwarenessContext");
    // The awareness runs from -1, invalid, up to 2, per monitor. Adding 1 keeps the -1 from
    // becoming a huge unsigned number: -1 reads "0" and 2 reads "3".
    return get == nullptr || awareness == nullptr ? "?" : number(static_cast<unsigned>(awareness(get()) + 1));
}

std::string defaultLayout()
{
    DWORD layout = 0;
    return GetProcessDefaultLayout(&layout) ? number(layout) : "?";
}

// Writes at least eight digits with 0x in front, so a handle of 0x5C reads "0x0000005C". The
// restores parse it with strtoull in base 16, which accepts that prefix.
std::string handleText(const void* handle)
{
    char text[32];
    std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(handle)));
    return text;
}

std::string processIsCritical()
{
    using Query = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
    static const auto query = systemFunction<Query>("ntdll.dll", "NtQueryInformationProcess");
    ULONG critical = 0;
    constexpr ULONG breakOnTermination = 29;
    // The call answers a status, not a BOOL: here 0 is success and anything else reads "?".
    return query == nullptr || query(GetCurrentProcess(), breakOnTermination, &critical, sizeof critical, nullptr) != 0
               ? "?"
               : number(critical);
}

// The handlers a C runtime keeps for the whole process (msvcrt.dll, which
// MinGW builds and mphost share, and the universal C runtime of Microsoft's
// builds): one left pointing into a library's code is called after it is
// gone. A runtime not loaded holds none.
using Handler = void*;
// The names are passed as pointers to named constants because a string literal cannot be a
// template argument. Each instance is then a plain function without parameters, as
// InventoryRow::read requires.
template <const char* const* Runtime, const char* const* Getter>
std::string runtimeHandler()
{
    using Get = Handler(__cdecl*)();
    // Looked up afresh at each reading, not kept in a static, because a library may bring the
    // runtime in, or take it away with it, between two readings.
    const auto get = systemFunction<Get>(*Runtime, *Getter);
    // Tells a runtime that is not loaded from one that lacks the getter, as both leave `get` null:
    // the first reads "none", the second "?".
    if (GetModuleHandleA(*Runtime) == nullptr) {
        return "none";
    }
    if (get == nullptr) {
        return "?";
    }
    const Handler handler = get();
    // The address comes first for the restore and its owner after it for the reader, as in
    // "0x10001234, a function of MyModules.dll".
    return handler == nullptr ? std::string("none") : handleText(handler) + ", " + codeAt(handler);
}

// strtoull stops at the comma, so of "0x10001234, a function of MyModules.dll" only the address is
// used. A saved "none" sets null, which gives the runtime its default behaviour again; that also
// covers a runtime that was loaded only after the saving.
template <const char* const* Runtime, const char* const* Setter>
bool restoreRuntimeHandler(const std::string& saved)
{
    using Set = Handler(__cdecl*)(Handler);
    const auto set = systemFunction<Set>(*Runtime, *Setter);
    if (set == nullptr || saved == "?") {
        return false;
    }
    set(saved == "none" ? nullptr : reinterpret_cast<Handler>(std::strtoull(saved.c_str(), nullptr, 16)));
    return true;
}

// These need static storage, as the templates above take their addresses as arguments; a local
// variable could not be used so.
const char* const msvcrt = "msvcrt.dll";
const char* const ucrtbase = "ucrtbase.dll";
const char* const getInvalidParameter = "_get_invalid_parameter_handler";
const char* const setInvalidParameter = "_set_invalid_parameter_handler";
const char* const getPurecall = "_get_purecall_handler";
const char* const setPurecall = "_set_purecall_handler";
const char* const runtimeHarm = "the host's own calls of the runtime then call the library's code, also after it is "
                                "gone: set it back before the library unloads";

const char* const hostThreadHarm = "the host's thread keeps the library's setting after it is gone";
const char* const processHarm = "the host's process keeps the library's setting after it is gone";

}  // namespace

const std::vector<InventoryRow>& inventoryRows()
{
    // The lambdas in this table capture nothing, since only such a lambda converts to the plain
    // function pointers of InventoryRow. What a restore needs must therefore all be in the saved
    // text.
    static const std::vector<InventoryRow> rows = {
        {"the process's priority class", "SetPriorityClass",
         "every thread of the host then runs at the library's priority",
         [] { return number(GetPriorityClass(GetCurrentProcess())); },
         [](const std::string& saved) {
             return SetPriorityClass(GetCurrentProcess(), static_cast<DWORD>(numberOf(saved))) != 0;
         }},
        {"the processors the process may run on", "SetProcessAffinityMask",
         "the host's threads then run on the library's processors only", processors,
         [](const std::string& saved) {
             // numberOf("?") would be 0, a mask with no processor in it, so a failed reading is
             // turned away first.
             return saved != "?" &&
                    SetProcessAffinityMask(GetCurrentProcess(), static_cast<DWORD_PTR>(numberOf(saved))) != 0;
         }},
        {"the process's priority boost", "SetProcessPriorityBoost", processHarm, processBoost,
         [](const std::string& saved) { return SetProcessPriorityBoost(GetCurrentProcess(), saved == "1") != 0; }},
        {"the calling thread's priority boost", "SetThreadPriorityBoost", hostThreadHarm, threadBoost,
         [](const std::string& saved) { return SetThreadPriorityBoost(GetCurrentThread(), saved == "1") != 0; }},
        {"the calling thread's error mode", "SetThreadErrorMode",
         "the host's thread then shows or hides the system's error boxes as the library chose",
         [] { return number(GetThreadErrorMode()); },
         [](const std::string& saved) {
             return SetThreadErrorMode(static_cast<DWORD>(numberOf(saved)), nullptr) != 0;
         }},
        {"the process's shutdown order", "SetProcessShutdownParameters", processHarm, shutdownOrder,
         restoreShutdownOrder},
        {"the calling thread's locale", "SetThreadLocale",
         "the host's own code on that thread then reads and writes by the library's locale",
         [] { return number(GetThreadLocale()); },
         [](const std::string& saved) { return SetThreadLocale(static_cast<LCID>(numberOf(saved))) != 0; }},
        {"the calling thread's user-interface language", "SetThreadUILanguage",
         "the host's messages on that thread then come in the library's language",
         [] { return number(GetThreadUILanguage()); },
         [](const std::string& saved) { return SetThreadUILanguage(static_cast<LANGID>(numberOf(saved))) != 0; }},
        {"the code page of the file functions", "SetFileApisToOEM or SetFileApisToANSI",
         "the host's file names in its narrow strings then mean other files",
         [] { return std::string(AreFileApisANSI() ? "ANSI" : "OEM"); },
         [](const std::string& saved) {
             // Neither setter reports a result, so this row has no failure to pass on.
             if (saved == "ANSI") {
                 SetFileApisToANSI();
             } else {
                 SetFileApisToOEM();
             }
             return true;
         }},
        {"the process's working-set limits", "SetProcessWorkingSetSizeEx", processHarm, workingSetLimits, nullptr},
        {"the calling thread's ideal processor", "SetThreadIdealProcessor(Ex)", hostThreadHarm, threadIdealProcessor,
         restoreThreadIdealProcessor},
        {"the processors the calling thread may run on", "SetThreadAffinityMask or SetThreadGroupAffinity",
         "the host's thread then runs on the library's processors only", threadProcessors, restoreThreadProcessors},
        {"the calling thread's stack guarantee", "SetThreadStackGuarantee", hostThreadHarm, stackGuarantee,
         restoreStackGuarantee},
        {"the calling thread's name", "SetThreadDescription",
         "the host's thread then carries the library's name in debuggers and crash reports", threadName, nullptr},
        {"the console's title", "SetConsoleTitle", "the host's window then carries the library's title", consoleTitle,
         [](const std::string& saved) {
             // Takes off the quotes that consoleTitle put on. A text too short to hold both gives
             // an empty title, as substr(1, size - 2) would wrap round below two characters.
             const std::string title = saved.size() >= 2 ? saved.substr(1, saved.size() - 2) : "";
             return SetConsoleTitleA(title.c_str()) != 0;
         }},
        {"the console modes of the standard handles", "SetConsoleMode",
         "the host's console then echoes, wraps or reads keys as the library chose", consoleModes,
         [](const std::string& saved) {
             size_t at = 0;
             for (const DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
                 const size_t end = saved.find(' ', at);
                 // In "503 3 -" the first field runs from 0 to the space at 3, the second starts
                 // at 4 and ends at 5, and the third starts at 6 and, with no space after it,
                 // takes the rest.
                 const std::string mode = saved.substr(at, end == std::string::npos ? std::string::npos : end - at);
                 // A handle that was no console at the saving has no mode to put back.
                 if (mode != "-") {
                     SetConsoleMode(GetStdHandle(which), static_cast<DWORD>(numberOf(mode)));
                 }
                 // After the last field `at` stops at the text's size and not at npos, because
                 // substr throws for a start beyond the end.
                 at = end == std::string::npos ? saved.size() : end + 1;
             }
             return true;
         }},
        {"the colours of the console's output", "SetConsoleTextAttribute",
         "the host's output then prints in the library's colours", outputAttributes,
         [](const std::string& saved) {
             // numberOf("-") would be 0, which is black text on black.
             return saved != "-" &&
                    SetConsoleTextAttribute(GetStdHandle(STD_OUTPUT_HANDLE), static_cast<WORD>(numberOf(saved))) != 0;
         }},
        {"the process's data-execution prevention", "SetProcessDEPPolicy",
         "the host's process keeps it for good: it cannot be turned back", processDepPolicy, nullptr},
        {"the process's preferred user-interface languages", "SetProcessPreferredUILanguages",
         "the host's messages then come in the library's languages",
         [] {
             using Get = BOOL(WINAPI*)(DWORD, PULONG, PZZWSTR, PULONG);
             static const auto get = systemFunction<Get>("kernel32.dll", "GetProcessPreferredUILanguages");
             return preferredLanguages(get);
         },
         nullptr},
        {"whether the process is DPI aware", "SetProcessDPIAware or SetProcessDpiAwareness(Context)",
         "the host's windows then draw at the library's scale, for good", dpiAwareness, nullptr},
        {"the calling thread's DPI awareness", "SetThreadDpiAwarenessContext",
         "the host's windows made on that thread then draw at the library's scale", threadDpiAwareness, nullptr},
        {"the default layout of the process's windows", "SetProcessDefaultLayout",
         "the host's windows then open right to left, or not, as the library chose", defaultLayout,
         [](const std::string& saved) { return SetProcessDefaultLayout(static_cast<DWORD>(numberOf(saved))) != 0; }},
        {"the calling thread's desktop", "SetThreadDesktop", hostThreadHarm,
         [] { return handleText(GetThreadDesktop(GetCurrentThreadId())); },
         [](const std::string& saved) {
             // The saved text is the handle's value and not the desktop's name, so it serves only
             // while that handle is open in this process. Windows refuses the change for a thread
             // that has windows or hooks on its present desktop, and the row then answers false.
             return SetThreadDesktop(reinterpret_cast<HDESK>(std::strtoull(saved.c_str(), nullptr, 16))) != 0;
         }},
        {"the process's window station", "SetProcessWindowStation", processHarm,
         [] { return handleText(GetProcessWindowStation()); },
         [](const std::string& saved) {
             // This too goes by the handle's value, so it depends on the saved window station's
             // handle still being open.
             return SetProcessWindowStation(reinterpret_cast<HWINSTA>(std::strtoull(saved.c_str(), nullptr, 16))) != 0;
         }},
        {"the calling thread's GDI batch limit", "GdiSetBatchLimit", hostThreadHarm,
         [] { return number(GdiGetBatchLimit()); },
         [](const std::string& saved) { return GdiSetBatchLimit(static_cast<DWORD>(numberOf(saved))) != 0; }},
        {"whether the process is critical", "RtlSetProcessIsCritical",
         "the system then stops with a blue screen when the host's process ends", processIsCritical, nullptr},
        {"msvcrt.dll's invalid-parameter handler", "_set_invalid_parameter_handler", runtimeHarm,
         runtimeHandler<&msvcrt, &getInvalidParameter>, restoreRuntimeHandler<&msvcrt, &setInvalidParameter>},
        {"msvcrt.dll's pure-call handler", "_set_purecall_handler", runtimeHarm, runtimeHandler<&msvcrt, &getPurecall>,
         restoreRuntimeHandler<&msvcrt, &setPurecall>},
        {"the universal C runtime's invalid-parameter handler", "_set_invalid_parameter_handler", runtimeHarm,
         runtimeHandler<&ucrtbase, &getInvalidParameter>, restoreRuntimeHandler<&ucrtbase, &setInvalidParameter>},
        {"the universal C runtime's pure-call handler", "_set_purecall_handler", runtimeHarm,
         runtimeHandler<&ucrtbase, &getPurecall>, restoreRuntimeHandler<&ucrtbase, &setPurecall>},
    };
    return rows;
}

}  // namespace mphost::state
