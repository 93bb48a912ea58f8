// The inventory under Windows: each process-wide and thread-wide setting
// that kernel32 lets a process read back, with the setter that puts it
// back.
#include <windows.h>

#include <cstdlib>
#include <string>

#include "SettingsInventory.h"

namespace mphost::state {

namespace {

std::string number(unsigned long long value)
{
    return std::to_string(value);
}

unsigned long long numberOf(const std::string& text)
{
    return std::strtoull(text.c_str(), nullptr, 10);
}

std::string processors()
{
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    return GetProcessAffinityMask(GetCurrentProcess(), &process, &system) ? number(process) : "?";
}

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

std::string shutdownOrder()
{
    DWORD level = 0;
    DWORD flags = 0;
    return GetProcessShutdownParameters(&level, &flags) ? number(level) + " " + number(flags) : "?";
}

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

const char* const hostThreadHarm = "the host's thread keeps the library's setting after it is gone";
const char* const processHarm = "the host's process keeps the library's setting after it is gone";

}  // namespace

const std::vector<InventoryRow>& inventoryRows()
{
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
             if (saved == "ANSI") {
                 SetFileApisToANSI();
             } else {
                 SetFileApisToOEM();
             }
             return true;
         }},
        {"the process's working-set limits", "SetProcessWorkingSetSizeEx", processHarm, workingSetLimits, nullptr},
    };
    return rows;
}

}  // namespace mphost::state
