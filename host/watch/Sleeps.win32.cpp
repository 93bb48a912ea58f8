// The library's sleeps under Windows: its import slots for Sleep, SleepEx
// and the waits with a timeout (kernel32's, or an API set's) point at
// these hooks, in the ledger's walk, and so does the address GetProcAddress
// hands the library. A sleep, and a wait that ran out its timeout, count
// the time they took, at most what they asked for.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstring>

#include "ImportSlots.h"
#include "Sleeps.h"

namespace mphost::watch {

namespace {

thread_local int64_t slept = 0;

using Clock = std::chrono::steady_clock;

// Counts from `began` to now, at most `milliseconds`; an endless sleep
// never returns to be counted.
void count(Clock::time_point began, DWORD milliseconds)
{
    const int64_t took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - began).count();
    const int64_t asked = static_cast<int64_t>(milliseconds) * 1000000;
    slept += took < asked ? took : asked;
}

std::atomic<decltype(&Sleep)> realSleep{nullptr};
std::atomic<decltype(&SleepEx)> realSleepEx{nullptr};
std::atomic<decltype(&WaitForSingleObject)> realWaitForSingleObject{nullptr};
std::atomic<decltype(&WaitForSingleObjectEx)> realWaitForSingleObjectEx{nullptr};
std::atomic<decltype(&WaitForMultipleObjects)> realWaitForMultipleObjects{nullptr};
std::atomic<decltype(&WaitForMultipleObjectsEx)> realWaitForMultipleObjectsEx{nullptr};

VOID WINAPI watched_Sleep(DWORD milliseconds)
{
    const auto began = Clock::now();
    realSleep.load()(milliseconds);
    count(began, milliseconds);
}

DWORD WINAPI watched_SleepEx(DWORD milliseconds, BOOL alertable)
{
    const auto began = Clock::now();
    const DWORD answer = realSleepEx.load()(milliseconds, alertable);
    count(began, milliseconds);
    return answer;
}

// A wait that ended by what it waited for may have waited for a processor
// since: only one that ran out its timeout is known to have slept.
DWORD timedOut(Clock::time_point began, DWORD milliseconds, DWORD answer)
{
    if (answer == WAIT_TIMEOUT) {
        count(began, milliseconds);
    }
    return answer;
}

DWORD WINAPI watched_WaitForSingleObject(HANDLE object, DWORD milliseconds)
{
    const auto began = Clock::now();
    return timedOut(began, milliseconds, realWaitForSingleObject.load()(object, milliseconds));
}

DWORD WINAPI watched_WaitForSingleObjectEx(HANDLE object, DWORD milliseconds, BOOL alertable)
{
    const auto began = Clock::now();
    return timedOut(began, milliseconds, realWaitForSingleObjectEx.load()(object, milliseconds, alertable));
}

DWORD WINAPI watched_WaitForMultipleObjects(DWORD count, const HANDLE* objects, BOOL all, DWORD milliseconds)
{
    const auto began = Clock::now();
    return timedOut(began, milliseconds, realWaitForMultipleObjects.load()(count, objects, all, milliseconds));
}

DWORD WINAPI watched_WaitForMultipleObjectsEx(DWORD count, const HANDLE* objects, BOOL all, DWORD milliseconds,
                                              BOOL alertable)
{
    const auto began = Clock::now();
    return timedOut(began, milliseconds,
                    realWaitForMultipleObjectsEx.load()(count, objects, all, milliseconds, alertable));
}

}  // namespace

int64_t sleptNanoseconds()
{
    return slept;
}

void* sleepHookFor(const std::string& dll, const char* function, void* system)
{
    if (!sameDll(dll, "kernel32.dll")) {
        return nullptr;
    }
#define MP_SLEEP_HOOK(name)                                                                                            \
    if (std::strcmp(function, #name) == 0) {                                                                           \
        return hookOf(real##name, &watched_##name, system);                                                            \
    }
    MP_SLEEP_HOOK(Sleep)
    MP_SLEEP_HOOK(SleepEx)
    MP_SLEEP_HOOK(WaitForSingleObject)
    MP_SLEEP_HOOK(WaitForSingleObjectEx)
    MP_SLEEP_HOOK(WaitForMultipleObjects)
    MP_SLEEP_HOOK(WaitForMultipleObjectsEx)
#undef MP_SLEEP_HOOK
    return nullptr;
}

}  // namespace mphost::watch
