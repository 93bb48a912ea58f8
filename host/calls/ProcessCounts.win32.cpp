/*
 * Takes stock of this process on Windows and ends what it started. Handles are counted by probing
 * values, threads by filtering a snapshot, both afresh at each call. endStartedProcesses goes
 * through the job's process list, terminates the others it can open and returns a text for each
 * one ended.
 */
#include "ProcessCounts.h"

#include <windows.h>
// After windows.h.
#include <tlhelp32.h>

#include <cstdint>

#include "../base/Paths.h"

namespace mphost {

size_t openHandles()
{
    // GetProcessHandleCount answers 0 under Wine: the handles are probed,
    // value by value (they are multiples of 4).
    size_t count = 0;
    // Stops at 0x1FFFC, so 32767 values are tried; a value that is no open handle makes
    // GetHandleInformation fail and adds nothing.
    for (uintptr_t value = 4; value < 0x20000; value += 4) {
        DWORD flags = 0;
        count += GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) != 0 ? 1 : 0;
    }
    return count;
}

size_t runningThreads()
{
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return 0;
    }
    size_t count = 0;
    THREADENTRY32 entry{};
    // Thread32First fails unless dwSize is set. The snapshot holds the threads of the whole
    // system, hence the owner check below.
    entry.dwSize = sizeof(entry);
    const DWORD self = GetCurrentProcessId();
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        count += entry.th32OwnerProcessID == self ? 1 : 0;
    }
    CloseHandle(snapshot);
    return count;
}

void becomeReaper()
{}

std::vector<std::string> endStartedProcesses()
{
    // The job mphost runs this child in holds every process it started.
    std::vector<std::string> ended;
    // The list type ends in a one-element array, so 1023 more make room for 1024 ids, read in one
    // run through listed.
    struct {
        JOBOBJECT_BASIC_PROCESS_ID_LIST list;
        ULONG_PTR more[1023];
    } ids{};
    ids.list.NumberOfAssignedProcesses = 1024;
    if (!QueryInformationJobObject(nullptr, JobObjectBasicProcessIdList, &ids, sizeof(ids), nullptr)) {
        return ended;
    }
    const DWORD self = GetCurrentProcessId();
    const ULONG_PTR* listed = ids.list.ProcessIdList;
    for (DWORD i = 0; i < ids.list.NumberOfProcessIdsInList && i < 1024; ++i) {
        const auto pid = static_cast<DWORD>(listed[i]);
        if (pid == self) {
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
            const std::wstring path(image, length);
            name = utf8Text(path.substr(path.find_last_of(L"\\/") + 1));
        }
        if (TerminateProcess(process, 1)) {
            // TerminateProcess only starts the ending, so it gets up to two seconds to finish.
            WaitForSingleObject(process, 2000);
            ended.push_back("pid " + std::to_string(pid) + (name.empty() ? "" : ", " + name));
        }
        CloseHandle(process);
    }
    return ended;
}

}  // namespace mphost
