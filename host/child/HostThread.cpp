/*
 * Starts threads with a fixed stack size and a chosen floating-point control state, runs work on
 * them and joins them. The one-shot call and the worker class both fill a Work, start a thread on
 * its address and meet again at the join. The Work must therefore outlive the thread, and the
 * exception it carries may be read only after the join. Thread-local variables hold each thread's
 * phase and stack bounds for later queries, while two atomic counters cover the whole process.
 */
#include "HostThread.h"

#include <atomic>
#include <exception>
#include <stdexcept>
#include <utility>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#endif

namespace mphost {

namespace {

// Shared by address between the starter and the new thread. It does not own the function it points
// to.
struct Work {
    const std::function<void()>* work;
    std::exception_ptr thrown;
    bool worker = false;
    // A worker starts with the floating-point control state of the thread
    // that started it, as a host's threads start with the process's own.
    uint16_t x87 = static_cast<uint16_t>(hostX87ControlWord);
    uint32_t mxcsr = hostMxcsr;
};

// On other compilers and processors the arguments keep the values they came with, so a Work keeps
// its defaults.
void readFloatingPointState(uint16_t& x87, uint32_t& mxcsr)
{
#if (defined(__i386__) || defined(__x86_64__)) && (defined(__GNUC__) || defined(__clang__))
    __asm__ volatile("fnstcw %0" : "=m"(x87));
    __asm__ volatile("stmxcsr %0" : "=m"(mxcsr));
#else
    (void)x87;
    (void)mxcsr;
#endif
}

// A thread that never passes through runWork keeps this initial value, which is how foreign
// threads are told apart.
thread_local ThreadPhase phase = ThreadPhase::NotOurs;
thread_local bool isWorker = false;
// Raised by the starting thread and lowered by the new one in runWork, or by the starter if
// creation fails.
std::atomic<int> starting{0};
std::atomic<size_t> workers{0};

// The host thread's stack, [low, high), with its guard below low.
thread_local uintptr_t stackLow = 0;
// Zero means the bounds were never noted, and inHostStack then answers false.
thread_local uintptr_t stackHigh = 0;

void startAsAHostThread(const Work& work)
{
#if (defined(__i386__) || defined(__x86_64__)) && (defined(__GNUC__) || defined(__clang__))
    const uint16_t word = work.x87;
    const uint32_t mxcsr = work.mxcsr;
    // fninit comes first: it drops pending x87 exceptions, which could otherwise trap once fldcw
    // unmasks them, and it resets the control word, so the wanted word must be loaded after it.
    __asm__ volatile("fninit\n\tfldcw %0" : : "m"(word));
    __asm__ volatile("ldmxcsr %0" : : "m"(mxcsr));
#else
    (void)work;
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
    startAsAHostThread(work);
    isWorker = work.worker;
    phase = ThreadPhase::Working;
    starting.fetch_sub(1);
    // An exception leaving a thread's entry function would end the process, so it is stored for
    // whoever joins the thread.
    try {
        (*work.work)();
    } catch (...) {
        work.thrown = std::current_exception();
    }
    // Set before the thread function returns, so that thread-local destructors, which run after
    // it, already see the thread as ended.
    phase = ThreadPhase::Ended;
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

#if defined(_WIN32)
using ThreadHandle = HANDLE;
#else
using ThreadHandle = pthread_t;
#endif

// Starts a host thread on `work`; false when the system refuses.
bool startHostThread(Work& work, ThreadHandle& thread)
{
    // Counted before creation, because the new thread may run and lower the count before the
    // create call returns.
    starting.fetch_add(1);
#if defined(_WIN32)
    // The flag makes the size the reserved stack; without it the size would be the memory
    // committed at the start.
    thread = CreateThread(nullptr, hostStackBytes, hostThreadMain, &work, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    const bool started = thread != nullptr;
#else
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, hostStackBytes);
    pthread_attr_setguardsize(&attributes, hostStackGuardBytes);
    const bool started = pthread_create(&thread, &attributes, hostThreadMain, &work) == 0;
    pthread_attr_destroy(&attributes);
#endif
    if (!started) {
        starting.fetch_sub(1);
    }
    return started;
}

void joinHostThread(ThreadHandle thread)
{
#if defined(_WIN32)
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
#else
    pthread_join(thread, nullptr);
#endif
}

}  // namespace

void runOnHostThread(const std::function<void()>& work)
{
    // Lives on this function's stack, which is sound only because the join below comes before
    // every exit once the thread has started.
    Work running{&work, nullptr};
    ThreadHandle thread{};
    if (!startHostThread(running, thread)) {
        throw std::runtime_error("cannot start the thread that calls the library");
    }
    joinHostThread(thread);
    if (running.thrown) {
        std::rethrow_exception(running.thrown);
    }
}

struct HostWorker::State {
    std::function<void()> function;
    Work work;
    ThreadHandle thread{};
    bool started = false;
};

HostWorker::HostWorker(std::function<void()> work) : state(new State{std::move(work), {}, {}, false})
{
    // The function must already sit in the heap-allocated state, since the Work points to it
    // there. This assignment also resets the floating-point fields to their defaults, so the
    // creator's state is read after it and before the thread starts.
    state->work = {&state->function, nullptr, true};
    readFloatingPointState(state->work.x87, state->work.mxcsr);
    // Raised before the start, so a worker already running is never missing from the count; a
    // failed start takes it back.
    workers.fetch_add(1);
    state->started = startHostThread(state->work, state->thread);
    if (!state->started) {
        workers.fetch_sub(1);
    }
}

HostWorker::~HostWorker()
{
    // The thread uses the Work inside the state until it ends, so the state may be freed only
    // after the join.
    join();
    delete state;
}

bool HostWorker::started() const
{
    return state->started;
}

// Clearing the flag makes a second join, such as the destructor's after an explicit one, do
// nothing; a thread must be joined only once. It also means started() is false from then on.
void HostWorker::join()
{
    if (state->started) {
        joinHostThread(state->thread);
        state->started = false;
        workers.fetch_sub(1);
    }
}

ThreadPhase threadPhase()
{
    return phase;
}

bool onHostWorker()
{
    return isWorker;
}

bool hostThreadStarting()
{
    return starting.load() > 0;
}

size_t hostWorkersRunning()
{
    return workers.load();
}

bool inHostStack(uintptr_t address)
{
    if (stackHigh == 0) {
        return false;
    }
    // Stops at 0 instead of wrapping round for a very low stack. With a guard of 0x40000 and a
    // stack from 0x100000, addresses from 0xC0000 up to, but not including, the stack's high end
    // count.
    const uintptr_t guardLow = stackLow > hostStackGuardBytes ? stackLow - hostStackGuardBytes : 0;
    return address >= guardLow && address < stackHigh;
}

}  // namespace mphost
