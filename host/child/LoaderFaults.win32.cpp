#include "LoaderFaults.h"

#include <windows.h>

#include <cstdio>
#include <cstring>

#include "../calls/MpTestHost.h"

namespace mphost {

namespace {

SharedRecord* watchedRecord = nullptr;

// Faults of the processor; C++ exceptions (Microsoft's 0xE06D7363, GCC's
// 0x20474343) a library throws and catches itself, and the informational
// codes of thread naming and debug output, are not among them.
const char* faultName(DWORD code)
{
    switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
        return "an access violation";
    case EXCEPTION_ILLEGAL_INSTRUCTION:
        return "an illegal instruction";
    case EXCEPTION_PRIV_INSTRUCTION:
        return "a privileged instruction";
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
        return "a division by zero";
    case EXCEPTION_STACK_OVERFLOW:
        return "a stack overflow";
    case EXCEPTION_IN_PAGE_ERROR:
        return "an in-page error";
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
        return "an array bound exceeded";
    default:
        return nullptr;
    }
}

LONG WINAPI onFirstChance(EXCEPTION_POINTERS* info)
{
    const EXCEPTION_RECORD& exception = *info->ExceptionRecord;
    const char* name = faultName(exception.ExceptionCode);
    if (name == nullptr || watchedRecord == nullptr || !watchedRecord->inCall()) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    const std::string call = watchedRecord->currentCall();
    const bool loading = call == loadingCall;
    if (!loading && call != unloadingCall) {
        return EXCEPTION_CONTINUE_SEARCH;  // the crash handlers see the rest
    }
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       static_cast<LPCWSTR>(exception.ExceptionAddress), &module);
    if (module != nullptr && module == GetModuleHandleW(nullptr)) {
        return EXCEPTION_CONTINUE_SEARCH;  // mphost's own
    }
    char where[MAX_PATH + 32] = "the library's code";
    wchar_t path[MAX_PATH] = {};
    if (module != nullptr && GetModuleFileNameW(module, path, MAX_PATH) > 0) {
        const wchar_t* file = std::wcsrchr(path, L'\\') != nullptr ? std::wcsrchr(path, L'\\') + 1 : path;
        std::snprintf(where, sizeof(where), "%ls+0x%lX", file,
                      static_cast<unsigned long>(static_cast<const char*>(exception.ExceptionAddress) -
                                                 reinterpret_cast<const char*>(module)));
    }
    char access[64] = "";
    if (exception.ExceptionCode == EXCEPTION_ACCESS_VIOLATION && exception.NumberParameters >= 2) {
        std::snprintf(access, sizeof(access), " %s 0x%lX",
                      exception.ExceptionInformation[0] == 1   ? "writing"
                      : exception.ExceptionInformation[0] == 8 ? "executing"
                                                               : "reading",
                      static_cast<unsigned long>(exception.ExceptionInformation[1]));
    }
    char text[512];
    std::snprintf(text, sizeof(text),
                  "crashed: %s%s at %s while the library was %s (DllMain, process %s); Windows hides it%s", name,
                  access, where, loading ? "loaded" : "unloaded", loading ? "attach" : "detach",
                  loading ? " or fails the load with error 998" : ", and the library's clean-up is lost");
    watchedRecord->markDeath(text, "");
    TerminateProcess(GetCurrentProcess(), exception.ExceptionCode);
    return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

void watchLoaderFaults(SharedRecord& record)
{
    watchedRecord = &record;
    AddVectoredExceptionHandler(1, onFirstChance);
}

}  // namespace mphost
