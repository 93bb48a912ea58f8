/*
 * Ends the process on a processor fault that the Windows loader would otherwise swallow, after
 * noting it in the shared record. watchLoaderFaults() stores the record and registers
 * onFirstChance(), which Windows then calls on the faulting thread ahead of frame-based handlers
 * such as the loader's. The handler lets an exception pass unless processorFaultName() knows its
 * code and it belongs to a thread's start or end, or to the loading or unloading call.
 */
#include "LoaderFaults.h"
#include "../calls/LibraryPlace.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

#include "../base/CallNames.h"
#include "ChildGuard.h"
#include "StartupPlaces.h"

namespace mphost {

namespace {

// The handler receives nothing but the exception, so the record reaches it through this pointer;
// while it is null, exceptions pass by.
SharedRecord* watchedRecord = nullptr;

LONG WINAPI onFirstChance(EXCEPTION_POINTERS* info)
{
    const EXCEPTION_RECORD& exception = *info->ExceptionRecord;
    const char* name = processorFaultName(exception.ExceptionCode);
    if (name == nullptr || watchedRecord == nullptr) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    // The loader hides a fault at a thread's start or end too, and one in
    // code of the library after it was unloaded ends the process anyway.
    if (const char* atThreadEnd = threadFaultName(reinterpret_cast<uintptr_t>(exception.ExceptionAddress), name)) {
        // The record must be complete before TerminateProcess, since nothing more of this process
        // runs after it.
        watchedRecord->markFaultOffset(fileOffsetOf(reinterpret_cast<uintptr_t>(exception.ExceptionAddress)));
        markCrashHere(atThreadEnd);
        TerminateProcess(GetCurrentProcess(), exception.ExceptionCode);
        return EXCEPTION_CONTINUE_SEARCH;
    }
    if (!watchedRecord->inCall()) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    const std::string call = watchedRecord->currentCall();
    const bool loading = call == loadingCall;
    if (!loading && call != unloadingCall) {
        return EXCEPTION_CONTINUE_SEARCH;  // the crash handlers see the rest
    }
    // Null asks GetModuleHandleEx for the executable: a call through a null
    // pointer is in no module.
    HMODULE module = nullptr;
    if (exception.ExceptionAddress != nullptr) {
        // The unchanged reference count means there is no handle to release here and the library
        // is not kept loaded. An address in no module leaves module null, and the general wording
        // below stands.
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCWSTR>(exception.ExceptionAddress), &module);
    }
    if (module != nullptr && module == GetModuleHandleW(nullptr)) {
        return EXCEPTION_CONTINUE_SEARCH;  // mphost's own
    }
    char where[MAX_PATH + 32] = "the library's code";
    if (exception.ExceptionAddress == nullptr) {
        std::snprintf(where, sizeof(where), "address 0 (a call through a null pointer)");
    }
    wchar_t path[MAX_PATH] = {};
    if (module != nullptr && GetModuleFileNameW(module, path, MAX_PATH) > 0) {
        // The offset is taken from the module's base, so it does not vary with the load address:
        // 0x10001234 in a module at 0x10000000 gives "+0x1234".
        const wchar_t* file = std::wcsrchr(path, L'\\') != nullptr ? std::wcsrchr(path, L'\\') + 1 : path;
        std::snprintf(where, sizeof(where), "%ls+0x%lX", file,
                      static_cast<unsigned long>(static_cast<const char*>(exception.ExceptionAddress) -
                                                 reinterpret_cast<const char*>(module)));
    }
    char access[64] = "";
    // For an access violation the first parameter is the kind of access (0 read, 1 write, 8
    // execute) and the second the address. The text starts with a space because it is joined
    // straight to the name.
    if (exception.ExceptionCode == EXCEPTION_ACCESS_VIOLATION && exception.NumberParameters >= 2) {
        std::snprintf(access, sizeof(access), " %s 0x%lX",
                      exception.ExceptionInformation[0] == 1   ? "writing"
                      : exception.ExceptionInformation[0] == 8 ? "executing"
                                                               : "reading",
                      static_cast<unsigned long>(exception.ExceptionInformation[1]));
    }
    // Esp exists only in the 32-bit x86 context, so this file builds for that target alone. A null
    // place falls back to the general wording.
    const char* place = startupPlaceOf(info->ContextRecord->Esp);
    char text[512];
    std::snprintf(
        text, sizeof(text), "crashed: %s %s%s at %s while the library was %s (%s, process %s); Windows hides it%s",
        std::strchr("aeiou", name[0]) != nullptr ? "an" : "a", name, access, where, loading ? "loaded" : "unloaded",
        place != nullptr ? place
        : loading        ? "its start-up code"
                         : "its clean-up code",
        loading ? "attach" : "detach",
        loading ? " or fails the load with error 998" : ", and the library's clean-up is lost");
    watchedRecord->markDeath(text, "");
    TerminateProcess(GetCurrentProcess(), exception.ExceptionCode);
    return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

const char* processorFaultName(unsigned long code)
{
    struct Fault {
        DWORD code;
        const char* name;
    };
    // Names begin in lower case, as the handler picks "a" or "an" by comparing the first letter
    // with "aeiou". Adding a code here also makes the handler end the process for it during a
    // load, even if the library would catch it itself.
    static const Fault faults[] = {
        {EXCEPTION_ACCESS_VIOLATION, "access violation"},
        {EXCEPTION_STACK_OVERFLOW, "stack overflow"},
        {EXCEPTION_INT_DIVIDE_BY_ZERO, "division by zero"},
        {EXCEPTION_ILLEGAL_INSTRUCTION, "illegal instruction"},
        {EXCEPTION_PRIV_INSTRUCTION, "privileged instruction"},
        {EXCEPTION_IN_PAGE_ERROR, "in-page error"},
        {EXCEPTION_ARRAY_BOUNDS_EXCEEDED, "array bounds exceeded"},
    };
    for (const Fault& fault : faults) {
        if (fault.code == code) {
            return fault.name;
        }
    }
    return nullptr;
}

// The record must outlive the process's last exception, because its address is kept and the
// handler is not removed. It is set before the handler is registered, and the 1 puts that handler
// at the front of the vectored ones.
void watchLoaderFaults(SharedRecord& record)
{
    watchedRecord = &record;
    watchStartupPlaces();
    AddVectoredExceptionHandler(1, onFirstChance);
}

}  // namespace mphost
