#include "ChildGuard.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "../base/Sanitized.h"
#include "../calls/LibraryPlace.h"
#include "../process/ProcessCounts.h"
#include "../process/ProcessState.h"
#include "../watch/AllocationWatch.h"
#include "../watch/GuardedMemory.h"
#include "AfterUnload.h"
#include "ExceptionNames.h"
#include "HostThread.h"
#include "LoaderFaults.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <ucontext.h>
#include <unistd.h>
#endif

namespace mphost {

namespace {

// The record the crash handlers and the watchdog write to.
SharedRecord* armedRecord = nullptr;
int watchdogMilliseconds = 0;

// The words that join a crash to the call it came in.
const char* joinedIn = " in ";

// "crashed: wrote into the value the host delivered" for a fault in memory
// the host handed over, "crashed: read at offset 8 of a 24-byte block
// freed in ..." for one in a block of the page heap, else `otherwise`.
const char* namedFault(uintptr_t address, bool write, const char* otherwise)
{
    const char* what = guardedFault(address, write);
    const char* block = what == nullptr ? watch::pagedFault(address, write) : nullptr;
    if (what == nullptr && block == nullptr) {
        return otherwise;
    }
    static char text[700];
    std::snprintf(text, sizeof(text), "crashed: %s", what != nullptr ? what : block);
    if (block != nullptr) {
        joinedIn = ", during ";  // the block names calls of its own
    }
    return text;
}

// A call that overflows the stack a host's GUI thread has.
const char stackOverflowName[] = "crashed: overflowed its 1 MiB stack";
static_assert(hostStackBytes == size_t{1} << 20, "the name says the size");

// A crash on a thread of the library's own is told apart from one in the
// call the host is making.
#if defined(_WIN32)
DWORD checkingThread = 0;
bool onCheckingThread()
{
    return GetCurrentThreadId() == checkingThread;
}
// What a GCC-built library on Windows does when an exception leaves it: its
// own runtime cannot find a handler and aborts.
const char abortName[] = "crashed: abort (a library built with GCC aborts so when an exception leaves it)";
// The parent's process, for the watchdog: where a job does not end its
// processes once their parent is ended outright (under Wine), the child ends
// itself.
HANDLE parentProcess = nullptr;
void openParent()
{
    for (const ProcessEntry& process : processSnapshot()) {
        if (process.id == GetCurrentProcessId()) {
            parentProcess = OpenProcess(SYNCHRONIZE, FALSE, process.parent);
            break;
        }
    }
}
void endIfParentGone()
{
    if (parentProcess != nullptr && WaitForSingleObject(parentProcess, 0) == WAIT_OBJECT_0) {
        TerminateProcess(GetCurrentProcess(), 3);
    }
}
#else
// The system ends a child with its parent (PR_SET_PDEATHSIG).
void openParent()
{}
void endIfParentGone()
{}
pthread_t checkingThread;
bool onCheckingThread()
{
    return pthread_equal(pthread_self(), checkingThread) != 0;
}
const char abortName[] = "crashed: abort";
#endif

// Set when the crash's name says all: a thread's start or end.
bool nameSaysAll = false;

void markCrash(const char* name)
{
    if (nameSaysAll) {
        armedRecord->markDeath(name, "");
        return;
    }
    if (onCheckingThread()) {
        armedRecord->markDeath(name, joinedIn);
        return;
    }
    static char text[800];
    if (onHostWorker()) {
        std::snprintf(text, sizeof(text), "%s on a worker thread of the host's", name);
        armedRecord->markDeath(text, joinedIn);
        return;
    }
    std::snprintf(text, sizeof(text), "%s on a thread of the library", name);
    armedRecord->markDeath(text, " during ");
}

void runWatchdog()
{
    while (true) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        endIfParentGone();
        if (!armedRecord->inCall() || nowMilliseconds() - armedRecord->callStarted() < watchdogMilliseconds) {
            continue;
        }
        const int timeout = watchdogMilliseconds;
        const std::string what =
            "did not return within " +
            (timeout % 1000 == 0 ? std::to_string(timeout / 1000)
                                 : std::to_string(timeout / 1000) + "." + std::to_string(timeout % 1000 / 100)) +
            " s from " + armedRecord->currentCall();
        // Whole, with the call it waited for: that call may end meanwhile.
        armedRecord->markDeath(what.c_str(), "");
#if defined(_WIN32)
        TerminateProcess(GetCurrentProcess(), 3);
#endif
        _exit(3);
    }
}

#if defined(_WIN32)

// Reads the library's memory without trusting it: false where it is not
// readable.
bool readSafely(uintptr_t address, void* into, size_t size)
{
    SIZE_T got = 0;
    return ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<const void*>(address), into, size, &got) != 0 &&
           got == size;
}

// The type a C++ exception of Microsoft's runtime was thrown with, from
// its throw information (parameters: magic, object, ThrowInfo), or "".
void thrownTypeName(const EXCEPTION_RECORD& exception, char* into, size_t size)
{
    into[0] = '\0';
    if (exception.NumberParameters < 3 || (exception.ExceptionInformation[0] & 0xFFFFFFF0u) != 0x19930520u) {
        return;
    }
    // ThrowInfo: attributes, unwind, forward compatibility, catchable types;
    // the array: a count, then pointers to CatchableType, whose second
    // field points at the TypeDescriptor, whose name follows two pointers.
    uint32_t throwInfo[4] = {};
    uint32_t catchables[2] = {};
    uint32_t catchable[2] = {};
    char name[128] = {};
    if (!readSafely(exception.ExceptionInformation[2], throwInfo, sizeof(throwInfo)) ||
        !readSafely(throwInfo[3], catchables, sizeof(catchables)) || catchables[0] == 0 ||
        !readSafely(catchables[1], catchable, sizeof(catchable))) {
        return;
    }
    for (size_t i = 0; i + 1 < sizeof(name); ++i) {
        if (!readSafely(catchable[1] + 8 + i, &name[i], 1) || name[i] == '\0') {
            break;
        }
    }
    std::snprintf(into, size, "%s", undecoratedTypeName(name).c_str());
}

// The exceptions of Microsoft's delay-load helper, when a delay-loaded DLL
// or a function of one is not found at the first call into it; their
// parameter is the helper's DelayLoadInfo, which names both.
constexpr DWORD delayLoadModuleNotFound = 0xC06D007E;
constexpr DWORD delayLoadProcedureNotFound = 0xC06D007F;

// A text of the library's, read without trusting it: "?" where it is not
// readable.
void textSafely(uintptr_t address, char* into, size_t size)
{
    size_t i = 0;
    for (; i + 1 < size; ++i) {
        if (!readSafely(address + i, &into[i], 1) || into[i] == '\0') {
            break;
        }
    }
    into[i] = '\0';
    if (i == 0) {
        std::snprintf(into, size, "?");
    }
}

// "crashed: delay-loaded ProbeHelper.dll was not found ...", from the
// DelayLoadInfo (size, descriptor, slot, DLL name, by name or by ordinal,
// the name or ordinal, ...); false when it cannot be read.
bool delayLoadText(const EXCEPTION_RECORD& exception, char* into, size_t size)
{
    uintptr_t fields[6] = {};
    if (exception.NumberParameters < 1 || !readSafely(exception.ExceptionInformation[0], fields, sizeof(fields))) {
        return false;
    }
    char dll[128];
    textSafely(fields[3], dll, sizeof(dll));
    char function[128];
    if (fields[4] != 0) {
        textSafely(fields[5], function, sizeof(function));
    } else {
        std::snprintf(function, sizeof(function), "#%lu", static_cast<unsigned long>(fields[5]));
    }
    if (exception.ExceptionCode == delayLoadModuleNotFound) {
        std::snprintf(into, size,
                      "crashed: delay-loaded %s was not found at the library's first call into it, %s (exception "
                      "0x%08lX): ship it beside the DLL, or have the library check for it first",
                      dll, function, static_cast<unsigned long>(exception.ExceptionCode));
        return true;
    }
    std::snprintf(into, size,
                  "crashed: delay-loaded %s does not export %s, which the library called (exception 0x%08lX): "
                  "ship the version of the DLL the library was built against",
                  dll, function, static_cast<unsigned long>(exception.ExceptionCode));
    return true;
}

LONG WINAPI onUnhandledException(EXCEPTION_POINTERS* info)
{
    const EXCEPTION_RECORD& exception = *info->ExceptionRecord;
    const DWORD code = exception.ExceptionCode;
    const char* fault = processorFaultName(code);
    char text[400];
    if (code == EXCEPTION_STACK_OVERFLOW && onCheckingThread()) {
        std::snprintf(text, sizeof(text), "%s", stackOverflowName);
    } else if (fault != nullptr) {
        std::snprintf(text, sizeof(text), "crashed: %s", fault);
    } else if (code == delayLoadModuleNotFound || code == delayLoadProcedureNotFound) {
        if (!delayLoadText(exception, text, sizeof(text))) {
            writeCrashText(text, sizeof(text), code);
        }
    } else if (code == 0xE06D7363) {
        char type[160];
        thrownTypeName(exception, type, sizeof(type));
        std::snprintf(text, sizeof(text), "crashed: a C++ exception of Microsoft's runtime was not caught%s%s%s",
                      type[0] != '\0' ? " (" : "", type, type[0] != '\0' ? ")" : "");
    } else {
        FailFast failFast;
        failFast.known = exception.NumberParameters >= 1;
        failFast.code = failFast.known ? static_cast<uint32_t>(exception.ExceptionInformation[0]) : 0;
        writeCrashText(text, sizeof(text), code, failFast);
    }
    const char* name = text;
    if (code == EXCEPTION_ACCESS_VIOLATION && exception.NumberParameters >= 2) {
        name = namedFault(exception.ExceptionInformation[1], exception.ExceptionInformation[0] == 1, name);
    }
    armedRecord->markFaultOffset(fileOffsetOf(reinterpret_cast<uintptr_t>(exception.ExceptionAddress)));
    if (fault != nullptr) {
        if (const char* atThreadEnd = threadFaultName(reinterpret_cast<uintptr_t>(exception.ExceptionAddress), fault)) {
            name = atThreadEnd;
        }
    }
    markCrash(name);
    TerminateProcess(GetCurrentProcess(), code);
    return EXCEPTION_EXECUTE_HANDLER;
}

// The library's C runtime would end the process: said in words, and ended
// here, since its own ending may come back as another crash.
void onRuntimeEnd(const char* what, int exitCode)
{
    static char text[260];
    std::snprintf(text, sizeof(text), "crashed: %s", what);
    markCrash(text);
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(exitCode));
}

void onAbort(int)
{
    markCrash(abortName);
    TerminateProcess(GetCurrentProcess(), 3);
}

#else

// Where the thread was when the signal came, or 0.
uintptr_t instructionOf(void* context)
{
#if defined(__x86_64__)
    return static_cast<uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__i386__)
    return static_cast<uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_EIP]);
#else
    (void)context;
    return 0;
#endif
}

void onSignal(int signalNumber, siginfo_t* info, void* context)
{
    armedRecord->markFaultOffset(fileOffsetOf(instructionOf(context)));
    const char* name = "crashed: a signal";
    switch (signalNumber) {
    case SIGSEGV: {
        const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
        // Every call runs on the host thread (runOnHostThread).
        name = inHostStack(address) ? stackOverflowName : "crashed: segmentation fault";
        bool write = false;
#if defined(__x86_64__) || defined(__i386__)
        write = (static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_ERR] & 2) != 0;
#else
        (void)context;
#endif
        name = namedFault(address, write, name);
        if (const char* atThreadEnd = threadFaultName(instructionOf(context), "segmentation fault")) {
            name = atThreadEnd;
        }
        break;
    }
    case SIGBUS:
        name = "crashed: bus error";
        break;
    case SIGILL:
        name = "crashed: illegal instruction";
        break;
    case SIGFPE:
        name = info->si_code == FPE_INTDIV   ? "crashed: an integer division by zero"
               : info->si_code == FPE_INTOVF ? "crashed: an integer overflow trapped"
                                             : "crashed: a floating-point trap: the library unmasked floating-point "
                                               "exceptions";
        break;
    case SIGABRT:
        name = abortName;
        break;
    default:
        break;
    }
    markCrash(name);
    // The default action ends the child with the signal itself.
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}

#endif

}  // namespace

const char* threadFaultName(uintptr_t instruction, const char* fault)
{
    static char text[400];
    const PlaceOf place = placeOf(instruction);
    const ThreadPhase phase = threadPhase();
    if (const char* step = afterUnloadCrash(fault)) {
        nameSaysAll = true;
        return step;
    }
    if (place == PlaceOf::UnloadedLibrary && phase == ThreadPhase::Ended) {
        std::snprintf(text, sizeof(text),
                      "crashed: a thread-local destructor of the library ran after it was unloaded (%s, as a thread "
                      "of the host ended): a slot made with pthread_key_create or FlsAlloc was never deleted or freed",
                      fault);
    } else if (place == PlaceOf::UnloadedLibrary) {
        std::snprintf(text, sizeof(text), "crashed: %s in code of the library after it was unloaded%s", fault,
                      phase == ThreadPhase::NotOurs ? ", on a thread it left running" : "");
    } else if (place == PlaceOf::Library && phase == ThreadPhase::Ended) {
        std::snprintf(text, sizeof(text),
                      "crashed: %s in the library when a thread of the host ended (its DllMain's "
                      "DLL_THREAD_DETACH, or a thread-local destructor)",
                      fault);
#if defined(_WIN32)
    } else if (place == PlaceOf::Library && phase == ThreadPhase::NotOurs && hostThreadStarting()) {
        std::snprintf(text, sizeof(text), "crashed: %s in DllMain(DLL_THREAD_ATTACH) when the host started a thread",
                      fault);
#endif
    } else {
        return nullptr;
    }
    nameSaysAll = true;
    return text;
}

void markCrashHere(const char* name)
{
    markCrash(name);
}

ChildLink& openChildLink(const std::string& channel, const std::string& record)
{
    static ChildLink* link = nullptr;
    char* end = nullptr;
    const long long handle = std::strtoll(channel.c_str(), &end, 10);
    if (channel.empty() || *end != '\0' || handle < 0) {
        throw std::runtime_error("not a channel handle: '" + channel + "'");
    }
    link = new ChildLink{SharedRecord::open(record), ChannelWriter(static_cast<intptr_t>(handle))};
    link->record.watchHandle(static_cast<intptr_t>(handle), "mphost's channel");
    return *link;
}

void flushStandardStreams()
{
    std::fflush(nullptr);
}

void markOutputBoundary(const SharedRecord& record, int32_t index)
{
    char digits[16];
    std::snprintf(digits, sizeof(digits), "%08X", static_cast<unsigned>(index));
    const std::string boundary = "\x1E" + record.token() + digits;
    flushStandardStreams();
#if defined(_WIN32)
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), boundary.data(), static_cast<DWORD>(boundary.size()), &written, nullptr);
#else
    [[maybe_unused]] const ssize_t written = ::write(1, boundary.data(), boundary.size());
#endif
}

bool unwatchedForBenchmark(const char* watch)
{
    static const std::string unwatched = [] {
        const char* list = std::getenv("MPHOST_BENCH_UNWATCHED");
        return "," + std::string(list != nullptr ? list : "") + ",";
    }();
    return unwatched.find("," + std::string(watch) + ",") != std::string::npos;
}

void armChild(SharedRecord& record, int timeoutMilliseconds)
{
    armedRecord = &record;
    watchdogMilliseconds = timeoutMilliseconds;
    // The processes the library starts, and those they leave behind, are
    // this child's to end.
    becomeReaper();
#if defined(__GLIBC__)
    // Freed memory stays with the allocator: given back to the system at
    // each free, every page of the next large block (the long texts' are 4
    // MiB) costs a page fault. What a library keeps is judged by the blocks
    // it holds and by the process's growth over cycles, which memory freed
    // and used again does not change.
    mallopt(M_TRIM_THRESHOLD, 16 << 20);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
#endif
    if (!unwatchedForBenchmark("allocations")) {
        watch::arm();
    }
#if defined(_WIN32)
    checkingThread = GetCurrentThreadId();
#else
    checkingThread = pthread_self();
#endif
#if defined(_WIN32)
    // No dialogs: a crash must end the child at once.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    ULONG guarantee = 64 * 1024;  // room for the handler after a stack overflow
    SetThreadStackGuarantee(&guarantee);
    SetUnhandledExceptionFilter(onUnhandledException);
    watchLoaderFaults(record);
    signal(SIGABRT, onAbort);
    watch::setRuntimeEndObserver(onRuntimeEnd);
#else
#if !defined(MP_SANITIZED)
    // A library that keeps memory for ever meets a bound instead of the
    // machine's end (not under the sanitizers, whose own mappings are huge).
    rlimit space{};
    space.rlim_cur = space.rlim_max = rlim_t{4} << 30;
    setrlimit(RLIMIT_AS, &space);
#endif
    // The handler runs on a stack of its own, so that it also runs after a
    // stack overflow.
    static char alternate[256 * 1024];
    stack_t stack{};
    stack.ss_sp = alternate;
    stack.ss_size = sizeof(alternate);
    sigaltstack(&stack, nullptr);
    state::knownSignalStack(alternate, sizeof(alternate));
    struct sigaction action {};
    action.sa_sigaction = onSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int signalNumber : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
        sigaction(signalNumber, &action, nullptr);
    }
#endif
    if (timeoutMilliseconds > 0) {
        openParent();
        std::thread(runWatchdog).detach();
    }
    // Last: what mphost set up here is the state every call must leave.
    if (!unwatchedForBenchmark("process-state")) {
        state::arm();
    }
}
}  // namespace mphost
