#include "HostThread.h"

#include <exception>
#include <stdexcept>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#endif

namespace mphost {

namespace {

struct Work {
    const std::function<void()>* work;
    std::exception_ptr thrown;
};

// The host thread's stack, [low, high), with its guard below low.
thread_local uintptr_t stackLow = 0;
thread_local uintptr_t stackHigh = 0;

void startAsAHostThread()
{
#if (defined(__i386__) || defined(__x86_64__)) && (defined(__GNUC__) || defined(__clang__))
    const auto word = static_cast<uint16_t>(hostX87ControlWord);
    const uint32_t mxcsr = hostMxcsr;
    __asm__ volatile("fninit\n\tfldcw %0" : : "m"(word));
    __asm__ volatile("ldmxcsr %0" : : "m"(mxcsr));
#endif
#if defined(_WIN32)
    ULONG_PTR low = 0;
    ULONG_PTR high = 0;
    GetCurrentThreadStackLimits(&low, &high);
    stackLow = low;
    stackHigh = high;
#else
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
        void* base = nullptr;
        size_t size = 0;
        pthread_attr_getstack(&attributes, &base, &size);
        stackLow = reinterpret_cast<uintptr_t>(base);
        stackHigh = stackLow + size;
        pthread_attr_destroy(&attributes);
    }
#endif
}

void runWork(Work& work)
{
    startAsAHostThread();
    try {
        (*work.work)();
    } catch (...) {
        work.thrown = std::current_exception();
    }
#if !defined(_WIN32)
    // The crash handlers' stack is mphost's own memory: the thread's end
    // (and a sanitizer's bookkeeping of it) must not take it for its own.
    stack_t none{};
    none.ss_flags = SS_DISABLE;
    sigaltstack(&none, nullptr);
#endif
}

#if defined(_WIN32)
DWORD WINAPI hostThreadMain(void* argument)
{
    runWork(*static_cast<Work*>(argument));
    return 0;
}
#else
void* hostThreadMain(void* argument)
{
    runWork(*static_cast<Work*>(argument));
    return nullptr;
}
#endif

}  // namespace

void runOnHostThread(const std::function<void()>& work)
{
    Work running{&work, nullptr};
#if defined(_WIN32)
    const HANDLE thread =
        CreateThread(nullptr, hostStackBytes, hostThreadMain, &running, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (thread == nullptr) {
        throw std::runtime_error("cannot start the thread that calls the library");
    }
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
#else
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, hostStackBytes);
    pthread_attr_setguardsize(&attributes, hostStackGuardBytes);
    pthread_t thread;
    const int started = pthread_create(&thread, &attributes, hostThreadMain, &running);
    pthread_attr_destroy(&attributes);
    if (started != 0) {
        throw std::runtime_error("cannot start the thread that calls the library");
    }
    pthread_join(thread, nullptr);
#endif
    if (running.thrown) {
        std::rethrow_exception(running.thrown);
    }
}

bool inHostStack(uintptr_t address)
{
    if (stackHigh == 0) {
        return false;
    }
    const uintptr_t guardLow = stackLow > hostStackGuardBytes ? stackLow - hostStackGuardBytes : 0;
    return address >= guardLow && address < stackHigh;
}

}  // namespace mphost
