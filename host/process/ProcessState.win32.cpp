// The Windows half of the process-state watch: the current folder, the
// environment (the system's block and the C runtime's copy, which
// SetEnvironmentVariable and _putenv change apart), the unhandled-exception
// filter, the C runtime's SIGABRT handler, the DLL folder, the standard
// handles, and, deep since each costs a round trip to Wine's server, the
// error mode, the console's code pages and the thread's priority.
#include <windows.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <string>
#include <vector>

#include "../base/Paths.h"
#include "ProcessStateProbes.h"

namespace mphost::state {

namespace {

// Turns a pointer into a reading that can be compared as a string: its raw bytes, 8 of them in a
// 64-bit process. The result is not text, so a description has to go through pointerOf() first.
std::string pointerBytes(const void* pointer)
{
    return std::string(reinterpret_cast<const char*>(&pointer), sizeof(pointer));
}

const void* pointerOf(const std::string& bytes)
{
    const void* pointer = nullptr;
    // Too few bytes leave the pointer null, which handlerWords() shows as "none".
    if (bytes.size() >= sizeof(pointer)) {
        std::memcpy(&pointer, bytes.data(), sizeof(pointer));
    }
    return pointer;
}

// ---- the current folder ----

std::wstring currentFolder()
{
    wchar_t buffer[MAX_PATH * 4] = {};
    const DWORD length = GetCurrentDirectoryW(MAX_PATH * 4, buffer);
    // On success the length excludes the terminator; when the buffer is too small it is the size
    // needed. With MAX_PATH at 260, a result of 1040 or more therefore means the buffer was not
    // filled, and it reads as empty, as does a failure, which returns 0.
    return std::wstring(buffer, length < MAX_PATH * 4 ? length : 0);
}
std::wstring savedFolder;

// ---- the environment ----

using Variables = std::map<std::wstring, std::wstring>;

// The system's block, without the per-drive folders ("=C:=C:\\x"), which
// are the shell's.
Variables savedSystem;
// Kept apart from savedSystem because the two copies can hold different variables, and each has to
// go back to its own state.
Variables savedRuntime;
std::string savedBlock;  // the system's block as bytes, read when armed

// A block that cannot be had (no memory, a heap the library broke) reads as
// the saved one: nothing is known to have changed.
Variables systemVariables()
{
    Variables variables;
    wchar_t* block = GetEnvironmentStringsW();
    if (block == nullptr) {
        return savedSystem;
    }
    // The block is a run of terminated strings ended by an empty one, so stepping over a string
    // and its terminator lands on the next entry or on the end.
    for (const wchar_t* entry = block; entry != nullptr && *entry != L'\0'; entry += std::wcslen(entry) + 1) {
        const std::wstring text = entry;
        // The search starts at the second character because a per-drive entry begins with '=' as
        // part of its name. Such entries, and any without a further '=', are then left out;
        // "PATH=C:\\x" splits at index 4.
        const size_t equals = text.find(L'=', 1);
        if (text[0] != L'=' && equals != std::wstring::npos) {
            variables[text.substr(0, equals)] = text.substr(equals + 1);
        }
    }
    FreeEnvironmentStringsW(block);
    return variables;
}

// The C runtime's copy, as mphost's runtime (and a MinGW library's) sees it.
Variables runtimeVariables()
{
    Variables variables;
    // A null array reads as no variables.
    for (wchar_t** entry = _wenviron; entry != nullptr && *entry != nullptr; ++entry) {
        const std::wstring text = *entry;
        const size_t equals = text.find(L'=', 1);
        if (text[0] != L'=' && equals != std::wstring::npos) {
            variables[text.substr(0, equals)] = text.substr(equals + 1);
        }
    }
    return variables;
}

// The system's block as bytes, or "" when it cannot be had.
std::string systemBlock()
{
    std::string bytes;
    wchar_t* block = GetEnvironmentStringsW();
    if (block != nullptr) {
        const wchar_t* end = block;
        // Stops on the empty string that ends the block, so the last terminator is not part of the
        // bytes. A block holding "A=1" and "B=2" is 8 characters, or 16 bytes.
        while (*end != L'\0') {
            end += std::wcslen(end) + 1;
        }
        bytes.assign(reinterpret_cast<const char*>(block), reinterpret_cast<const char*>(end));
        FreeEnvironmentStringsW(block);
    }
    return bytes;
}

// Compared as they are, cheaply: the system's block as bytes, the runtime's
// copy by its pointers (its strings are read only to say what changed).
std::string readEnvironment()
{
    std::string bytes = systemBlock();
    if (bytes.empty()) {
        // Putting the saved block in makes this half of the reading equal to the armed one. It
        // relies on the probe's save having run before its first read, which is the order arm()
        // keeps.
        bytes = savedBlock;
    }
    // The array's address comes first and its entries after it, so a runtime that moves its array
    // or replaces a string gives another reading.
    bytes += pointerBytes(_wenviron);
    for (wchar_t** entry = _wenviron; entry != nullptr && *entry != nullptr; ++entry) {
        bytes += pointerBytes(*entry);
    }
    return bytes;
}

// Goes in three passes: the system's block, the runtime's copy, then the block once more. Each
// pass first removes names that were not there when armed, or ends by doing so, and sets the saved
// values.
void restoreEnvironment()
{
    // A copy made before the changes start, so the loops can set and delete variables without
    // disturbing what they walk over.
    const Variables system = systemVariables();
    for (const auto& [name, value] : system) {
        if (savedSystem.count(name) == 0) {
            // A null value deletes the variable from the block.
            SetEnvironmentVariableW(name.c_str(), nullptr);
        }
    }
    for (const auto& [name, value] : savedSystem) {
        const auto now = system.find(name);
        // Only missing or different values are written in this pass.
        if (now == system.end() || now->second != value) {
            SetEnvironmentVariableW(name.c_str(), value.c_str());
        }
    }
    // _wputenv changes the system's block too: the runtime's copy goes
    // back first, then the block is made right again.
    const Variables runtime = runtimeVariables();
    for (const auto& [name, value] : runtime) {
        if (savedRuntime.count(name) == 0) {
            // For _wputenv a name with nothing after '=' means removal, which is how a variable
            // the library added leaves the runtime's copy.
            _wputenv((name + L"=").c_str());
        }
    }
    for (const auto& [name, value] : savedRuntime) {
        const auto now = runtime.find(name);
        if (now == runtime.end() || now->second != value) {
            _wputenv((name + L"=" + value).c_str());
        }
    }
    // Written without comparing, because the _wputenv calls above may have changed any of these
    // names in the block since `system` was read.
    for (const auto& [name, value] : savedSystem) {
        SetEnvironmentVariableW(name.c_str(), value.c_str());
    }
    // The block is read afresh here: a variable that belongs to the saved runtime copy but not to
    // the saved block was put into both by _wputenv, and has to leave the block again.
    for (const auto& [name, value] : systemVariables()) {
        if (savedSystem.count(name) == 0) {
            SetEnvironmentVariableW(name.c_str(), nullptr);
        }
    }
}

// Names the place once, after the whole list, as in "A set, B removed in the system's block". With
// no differences it returns an empty string, which describeEnvironment() uses to decide on the
// separator.
std::string differences(const Variables& before, const Variables& after, const char* where)
{
    std::string text;
    for (const auto& [name, value] : after) {
        const auto was = before.find(name);
        if (was == before.end()) {
            text += (text.empty() ? "" : ", ") + utf8Text(name) + " set";
        } else if (was->second != value) {
            // Converted before it is cut, so the limit of 60 counts bytes of UTF-8 and not wide
            // characters.
            const std::string shown = utf8Text(value);
            text += (text.empty() ? "" : ", ") + utf8Text(name) + " changed (\"" + shown.substr(0, 60) +
                    (shown.size() > 60 ? "...\"" : "\"") + ")";
        }
    }
    for (const auto& entry : before) {
        if (after.count(entry.first) == 0) {
            text += (text.empty() ? "" : ", ") + utf8Text(entry.first) + " removed";
        }
    }
    return text.empty() ? "" : text + " in " + where;
}

// The two readings are bytes and pointers, of no use in a message, so the live environment is
// compared with the saved maps. That works only before the restore, which is when compare() asks
// for the words.
std::string describeEnvironment(const std::string&, const std::string&)
{
    const std::string system = differences(savedSystem, systemVariables(), "the system's block");
    const std::string runtime = differences(savedRuntime, runtimeVariables(), "the C runtime's copy");
    return system + (system.empty() || runtime.empty() ? "" : "; ") + runtime +
           "; the host, and every process it starts, sees the library's environment";
}

// ---- handlers ----

LPTOP_LEVEL_EXCEPTION_FILTER savedFilter = nullptr;

// Read by setting it back: Windows has no other way to read it.
LPTOP_LEVEL_EXCEPTION_FILTER currentFilter()
{
    // The saved filter is what goes in for the moment between the two calls, so a crash on another
    // thread just then still meets the filter that was there when armed.
    const LPTOP_LEVEL_EXCEPTION_FILTER now = SetUnhandledExceptionFilter(savedFilter);
    SetUnhandledExceptionFilter(now);
    return now;
}

using SignalHandler = void (*)(int);
// Has to be saved before currentAbortHandler() is first used, since that function installs it for
// a moment.
SignalHandler savedAbortHandler = nullptr;

SignalHandler currentAbortHandler()
{
    // std::signal() returns the handler it replaces, so reading takes the same swap as
    // currentFilter(), with the armed handler in place between the two calls.
    const SignalHandler now = std::signal(SIGABRT, savedAbortHandler);
    std::signal(SIGABRT, now);
    return now;
}

// Null stands for no filter and also for SIG_DFL, which is 0 on Windows, so a default SIGABRT
// action shows as "none" too.
std::string handlerWords(const void* handler)
{
    return handler == nullptr ? std::string("none") : codeAt(handler);
}

// ---- the DLL folder and the standard handles ----

std::wstring dllDirectory()
{
    wchar_t buffer[MAX_PATH * 4] = {};
    const DWORD length = GetDllDirectoryW(MAX_PATH * 4, buffer);
    // Follows the same length rule as currentFolder(). When no folder was set the length is 0 and
    // the result is empty.
    return std::wstring(buffer, length < MAX_PATH * 4 ? length : 0);
}
// When this is empty the restore passes null, which brings back the default search order; an empty
// string would instead take the current folder out of it.
std::wstring savedDllDirectory;

// savedHandles follows the same order, so an index means the same stream in both.
constexpr DWORD standardHandles[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
HANDLE savedHandles[3] = {};

// Compares handle values only: what is written through a handle, or how its file is positioned,
// does not count as a change.
std::string readHandles()
{
    std::string bytes;
    for (DWORD which : standardHandles) {
        bytes += pointerBytes(GetStdHandle(which));
    }
    return bytes;
}

// ---- deep ----

UINT savedErrorMode = 0;
// Zero when GetConsoleCP() failed, as it does in a process without a console; the restore uses
// that as its sign to do nothing.
UINT savedInputPage = 0;
UINT savedOutputPage = 0;
int savedPriority = 0;

std::string describeValues(const std::string& saved, const std::string& now)
{
    return saved + " \u2192 " + now;
}

}  // namespace

// Makes compare() treat a Reading::WhenChanged probe like one read on every call, since no record
// is kept here of whether a changing function ran.
bool changersCalled()
{
    return true;
}

std::string codeAt(const void* address)
{
    HMODULE module = nullptr;
    wchar_t path[MAX_PATH] = {};
    // The first flag makes the second argument an address inside the module and not a name. The
    // other leaves the reference count alone; without it, describing a handler would keep the
    // library loaded after the host frees it.
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCWSTR>(address), &module) &&
        GetModuleFileNameW(module, path, MAX_PATH) > 0) {
        return "a function of " + fileNameOf(utf8Text(path));
    }
    char text[96];
    // Reached when no module holds the address, or when its path cannot be had.
    std::snprintf(text, sizeof(text), "%p, in no loaded module (its library was unloaded)", address);
    return text;
}

// ---- the file-creation mask of each shared C runtime loaded: _umask
// reads it only by setting it ----

constexpr const char* sharedRuntimes[] = {"msvcrt.dll", "ucrtbase.dll"};
using UmaskFunction = int(__cdecl*)(int);

// GetModuleHandleA() finds a runtime only if it is already loaded and takes no reference. The
// result is null for a runtime that is absent or does not export the function, so callers must
// test it. It is looked up anew each time because runtimes can come and go with the library.
UmaskFunction umaskOf(const char* runtime)
{
    const HMODULE module = GetModuleHandleA(runtime);
    return module == nullptr
               ? nullptr
               : reinterpret_cast<UmaskFunction>(reinterpret_cast<void*>(GetProcAddress(module, "_umask")));
}

// "ucrtbase.dll 128": the runtimes whose mask is not the default 0, so
// that a runtime the library brings in at its default changes nothing.
std::string fileMasks()
{
    std::string text;
    for (const char* runtime : sharedRuntimes) {
        if (const UmaskFunction mask = umaskOf(runtime)) {
            // Setting 0 returns the mask in force, and the next call puts it back. In between, a
            // file created through that runtime would get an unmasked mode.
            const int now = mask(0);
            mask(now);
            if (now != 0) {
                text += (text.empty() ? "" : "; ") + std::string(runtime) + " " + std::to_string(now);
            }
        }
    }
    return text;
}
std::string savedFileMasks;

// Reads the masks back out of the text fileMasks() wrote, so the form "name, space, number" is
// shared by both. A loaded runtime that the text does not name gets 0, which also covers one
// loaded after arming.
void restoreFileMasks()
{
    for (const char* runtime : sharedRuntimes) {
        const size_t at = savedFileMasks.find(std::string(runtime) + " ");
        const UmaskFunction mask = umaskOf(runtime);
        if (mask != nullptr) {
            // In "msvcrt.dll 18; ucrtbase.dll 128" the second name starts at 15 and is 12 long, so
            // its number is read from 15 + 12 + 1 = 28. For the first, atoi() stops at the
            // semicolon and gives 18.
            mask(at == std::string::npos ? 0 : std::atoi(savedFileMasks.c_str() + at + std::strlen(runtime) + 1));
        }
    }
}

// arm() runs each save before the matching read, and the swapping reads depend on that. The AtEnds
// entries are compared only when compare() runs deep: at checkpoints and after loading or
// unloading.
std::vector<Probe> platformProbes()
{
    return {
        {"the current folder", Reading::EveryCall, [] { savedFolder = currentFolder(); },
         [] { return utf8Text(currentFolder()); }, [] { SetCurrentDirectoryW(savedFolder.c_str()); },
         [](const std::string& saved, const std::string& now) {
             return "\"" + saved + "\" \u2192 \"" + now + "\"; the host's relative paths then name other files";
         }},
        {"the environment", Reading::EveryCall,
         [] {
             // All three are needed: the maps to restore and describe from, the block as the
             // stand-by reading for readEnvironment().
             savedSystem = systemVariables();
             savedRuntime = runtimeVariables();
             savedBlock = systemBlock();
         },
         readEnvironment, restoreEnvironment, describeEnvironment},
        {"the unhandled-exception filter", Reading::EveryCall,
         [] {
             // currentFilter() cannot be used yet, since it swaps in the very value being saved
             // here; null takes its place for the moment until the next line.
             savedFilter = SetUnhandledExceptionFilter(nullptr);
             SetUnhandledExceptionFilter(savedFilter);
         },
         [] { return pointerBytes(reinterpret_cast<const void*>(currentFilter())); },
         [] { SetUnhandledExceptionFilter(savedFilter); },
         [](const std::string& saved, const std::string& now) {
             return handlerWords(pointerOf(saved)) + " \u2192 " + handlerWords(pointerOf(now)) +
                    " (SetUnhandledExceptionFilter): the host's own crashes then go to the library's code, which is "
                    "gone once it is unloaded";
         }},
        {"the C runtime's SIGABRT handler", Reading::EveryCall,
         [] {
             // The same first swap as for the filter, with the default action in place until the
             // handler goes back.
             savedAbortHandler = std::signal(SIGABRT, SIG_DFL);
             std::signal(SIGABRT, savedAbortHandler);
         },
         [] { return pointerBytes(reinterpret_cast<const void*>(currentAbortHandler())); },
         [] { std::signal(SIGABRT, savedAbortHandler); },
         [](const std::string& saved, const std::string& now) {
             return handlerWords(pointerOf(saved)) + " \u2192 " + handlerWords(pointerOf(now)) +
                    " (signal): an abort of the host's then runs the library's code";
         }},
        {"the DLL search folder", Reading::EveryCall, [] { savedDllDirectory = dllDirectory(); },
         [] { return utf8Text(dllDirectory()); },
         [] { SetDllDirectoryW(savedDllDirectory.empty() ? nullptr : savedDllDirectory.c_str()); },
         [](const std::string& saved, const std::string& now) {
             return "\"" + saved + "\" \u2192 \"" + now +
                    "\" (SetDllDirectory): the host then loads its own DLLs from the library's folder";
         }},
        {"the standard handles", Reading::EveryCall,
         [] {
             for (size_t i = 0; i < 3; ++i) {
                 // The handle is kept by value and not duplicated, so the probe owns nothing and
                 // has nothing to close.
                 savedHandles[i] = GetStdHandle(standardHandles[i]);
             }
         },
         readHandles,
         [] {
             for (size_t i = 0; i < 3; ++i) {
                 SetStdHandle(standardHandles[i], savedHandles[i]);
             }
         },
         [](const std::string&, const std::string&) {
             // The readings are raw handle bytes, so the message states the effect and shows no
             // values.
             return std::string("SetStdHandle: what the host writes to its output then goes elsewhere");
         }},
        {"the file-creation mask", Reading::AtEnds, [] { savedFileMasks = fileMasks(); }, fileMasks, restoreFileMasks,
         [](const std::string& saved, const std::string& now) {
             return (saved.empty() ? std::string("0") : saved) + " \u2192 " + (now.empty() ? std::string("0") : now) +
                    " (_umask): files the host creates through that C runtime afterwards get other permissions "
                    "than it asks for (with _S_IWRITE masked they are read-only)";
         }},
        {"the error mode", Reading::AtEnds, [] { savedErrorMode = GetErrorMode(); },
         [] { return std::to_string(GetErrorMode()); }, [] { SetErrorMode(savedErrorMode); },
         [](const std::string& saved, const std::string& now) {
             return describeValues(saved, now) + " (SetErrorMode): the host's failures then show dialogs, or hide them";
         }},
        {"the console's code pages", Reading::AtEnds,
         [] {
             savedInputPage = GetConsoleCP();
             savedOutputPage = GetConsoleOutputCP();
         },
         [] { return std::to_string(GetConsoleCP()) + " " + std::to_string(GetConsoleOutputCP()); },
         [] {
             // Without a console when armed there is no page to go back to, and 0 is not a code
             // page that could be set.
             if (savedInputPage != 0) {
                 SetConsoleCP(savedInputPage);
                 SetConsoleOutputCP(savedOutputPage);
             }
         },
         [](const std::string& saved, const std::string& now) {
             return "input and output " + describeValues(saved, now) + ": the host's console text then reads otherwise";
         }},
        {"the calling thread's priority", Reading::AtEnds,
         [] { savedPriority = GetThreadPriority(GetCurrentThread()); },
         [] { return std::to_string(GetThreadPriority(GetCurrentThread())); },
         [] { SetThreadPriority(GetCurrentThread(), savedPriority); },
         [](const std::string& saved, const std::string& now) {
             return describeValues(saved, now) + ": the host's thread then runs at the library's priority";
         }},
    };
}

}  // namespace mphost::state
