#include "ProcessCounts.h"

#include <windows.h>
// After windows.h.
#include <tlhelp32.h>

#include <cstdint>

#include "../base/Paths.h"
#include "../base/Wine.h"

namespace mphost {

size_t openHandles()
{
    DWORD counted = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &counted) && counted > 0) {
        return counted;
    }
    // It answers 0 under Wine: the handles are probed, value by value (they
    // are multiples of 4, given from the lowest free one), up to 1024 free
    // values past the last handle found.
    size_t count = 0;
    uintptr_t last = 0;
    for (uintptr_t value = 4; value < last + 4096 && value < 0x1000000; value += 4) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) != 0) {
            ++count;
            last = value;
        }
    }
    return count;
}

namespace {

// NtGetNextThread walks this process's own threads, a server call each,
// where a snapshot lists every thread of the system: under Wine a snapshot
// takes milliseconds, and the thread count is read after every cycle of
// some checks.
using NextThread = LONG(NTAPI*)(HANDLE process, HANDLE thread, ACCESS_MASK access, ULONG attributes, ULONG flags,
                                HANDLE* next);

NextThread nextThreadFunction()
{
    static const auto function = reinterpret_cast<NextThread>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtGetNextThread")));
    return function;
}

size_t threadsInSnapshot()
{
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return 0;
    }
    size_t count = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof(entry);
    const DWORD self = GetCurrentProcessId();
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        count += entry.th32OwnerProcessID == self ? 1 : 0;
    }
    CloseHandle(snapshot);
    return count;
}

}  // namespace

size_t runningThreads()
{
    const NextThread next = nextThreadFunction();
    if (next == nullptr) {
        return threadsInSnapshot();
    }
    size_t count = 0;
    HANDLE thread = nullptr;
    HANDLE following = nullptr;
    while (next(GetCurrentProcess(), thread, SYNCHRONIZE, 0, 0, &following) >= 0) {
        if (thread != nullptr) {
            CloseHandle(thread);
        }
        thread = following;
        ++count;
    }
    if (thread != nullptr) {
        CloseHandle(thread);
    }
    return count;
}

void becomeReaper()
{}

namespace {

// When a process was created, or 0 when it cannot be asked.
uint64_t creationTime(DWORD pid)
{
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) {
        return 0;
    }
    FILETIME created{};
    FILETIME exited{};
    FILETIME kernel{};
    FILETIME user{};
    uint64_t time = 0;
    if (GetProcessTimes(process, &created, &exited, &kernel, &user)) {
        time = (uint64_t{created.dwHighDateTime} << 32) | created.dwLowDateTime;
    }
    CloseHandle(process);
    return time;
}

// The processes this one started, and those they started (the job's own
// list is not kept by every system: Wine has none).
std::vector<uint32_t> descendants()
{
    const DWORD self = GetCurrentProcessId();
    return descendantsOf(self, creationTime(self), processSnapshot(), creationTime);
}

// What descended from this process when startSessionProcesses ran, by id
// and creation time: mphost's own.
std::vector<std::pair<uint32_t, uint64_t>>& ownProcesses()
{
    static std::vector<std::pair<uint32_t, uint64_t>> own;
    return own;
}

bool isOwn(uint32_t pid)
{
    for (const auto& [id, created] : ownProcesses()) {
        if (id == pid && created == creationTime(pid)) {
            return true;
        }
    }
    return false;
}

}  // namespace

void startSessionProcesses()
{
    static const bool started = [] {
        if (underWine()) {
            using DesktopWindow = HWND(WINAPI*)();
            HMODULE user32 = LoadLibraryW(L"user32.dll");
            const auto desktopWindow = user32 == nullptr ? nullptr
                                                         : reinterpret_cast<DesktopWindow>(reinterpret_cast<void*>(
                                                               GetProcAddress(user32, "GetDesktopWindow")));
            if (desktopWindow != nullptr) {
                desktopWindow();
            }
        }
        for (const uint32_t pid : descendants()) {
            ownProcesses().emplace_back(pid, creationTime(pid));
        }
        return true;
    }();
    static_cast<void>(started);
}

std::vector<std::string> endStartedProcesses()
{
    std::vector<std::string> ended;
    for (const uint32_t pid : descendants()) {
        if (isOwn(pid)) {
            continue;
        }
        const HANDLE process =
            OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
        if (process == nullptr) {
            continue;
        }
        wchar_t image[MAX_PATH] = {};
        DWORD length = MAX_PATH;
        std::string name;
        if (QueryFullProcessImageNameW(process, 0, image, &length)) {
            name = fileNameOf(utf8Text(std::wstring(image, length)));
        }
        if (TerminateProcess(process, 1)) {
            WaitForSingleObject(process, 2000);
            ended.push_back("pid " + std::to_string(pid) + (name.empty() ? "" : ", " + name));
        }
        CloseHandle(process);
    }
    return ended;
}

std::vector<ProcessEntry> processSnapshot()
{
    std::vector<ProcessEntry> processes;
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return processes;
    }
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        processes.push_back({entry.th32ProcessID, entry.th32ParentProcessID, 0});
    }
    CloseHandle(snapshot);
    return processes;
}

}  // namespace mphost
