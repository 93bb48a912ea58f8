// A small module library written without the frame, with one defect chosen
// at build time (MP_BROKEN_DEFECT), for showing that mphost validate finds it.
// It offers "My OLK TxMemory" with the real pin layout (or, as Pinless,
// "My OLK Pinless" with no pins). Apart from its
// defect it may print (MP_BROKEN_PRINTS), as libraries from elsewhere do.
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <malloc.h>
#include <windows.h>
#else
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include "../../interfaces/IMpFactory.h"
#include "../../interfaces/IMpPinHost.h"
#include "../../interfaces/IMpUserInterface.h"

#if defined(_WIN32) && defined(MP_BROKEN_CALLS_HELPER)
extern "C" __declspec(dllimport) int mp_helper_answer();
#endif
#if !defined(_WIN32)
// The C++ runtime's registration of an exit handler.
extern "C" int __cxa_atexit(void (*handler)(void*), void* argument,
                            void* object);  // NOLINT(bugprone-reserved-identifier)
#endif

// The block LeaksPerObject made last; those before it are lost.
void* volatile brokenLastLeaked = nullptr;
// The object ReadsAfterFree released last, and what a creation read of it
// once it was gone.
void* volatile brokenLastReleased = nullptr;
volatile int32_t brokenLastSeen = 0;

namespace {

enum class Defect {
    None,                    // only prints, if told to
    TransmitsOnDelivery,     // sends a value back when the host delivers it
    QueryKeepsOut,           // a refused queryInterface leaves out as it was
    QueryForgetsAddRef,      // queryInterface hands the object out without adding a reference
    TriggerOnAnyNonZero,     // a trigger holding the byte 2 acts as true
    AcceptsEveryPin,         // answers OK for pin numbers it does not have
    OddTextSize,             // sends a text with one byte too many
    CallsHostAddRef,         // takes a reference on the host
    NewFactoryEachCall,      // MP_GetFactory hands out a new object every time
    BuildTextOverrun,        // writes the terminator past the capacity
    RefusalKeepsOut,         // a refused createModuleInstance leaves out as it was
    BuildTextFromSecond,     // copies the build text from its second unit on, leaving the first unwritten
    BuildTextUnset,          // copies a build text it never set
    ClosesDescriptors,       // closes every file descriptor from 3 up in its first createModuleInstance
    LeaksPerObject,          // keeps one 64-byte block for every object it creates
    HandlePerObject,         // opens a file descriptor (an event on Windows) for every object and never closes it
    ThreadNeverEnds,         // starts a thread on its first creation that never ends
    StartsHelper,            // starts a helper process on its first creation that lives 60 s in a session of its own
    CrashesWhenUnloaded,     // a static destructor writes through a null pointer
    CrashesWhenLoaded,       // a static constructor writes through a null pointer
    CallsHelper,             // takes a function from a neighbour DLL (Windows)
    ThrowsOutOfMemory,       // lets std::bad_alloc out of its calls when an allocation fails
    CrashOnText,             // dereferences null when a text is delivered
    HangInRecall,            // a recall never returns
    IntReadsPastTwoBytes,    // an integer delivered in 2 bytes is read as 4
    BoolFirstByteOfWord,     // a boolean given 4 bytes takes only the first
    TextDropsLastUnit,       // a delivered text loses its last unit
    RecallSkipsSending,      // a recall changes the working text without sending it
    WrongStartingValue,      // the selector starts at 1
    ReleaseFreesTwice,       // the last release frees the object twice
    ThrowsOnStore,           // an exception leaves the announcement of the store trigger
    ExitsInRelease,          // the last release ends the process with exit code 0
    WritesIntoDelivery,      // clears the first byte of a delivered text, which the host owns
    KeepsDelivery,           // keeps the pointer to a delivered text and reads it when announced
    WritesPastOut,           // writes a second pointer after out in createModuleInstance
    CrashesOnItsThread,      // the last release starts a thread that dereferences null
    SlowToLoad,              // its start-up takes 4 s
    LostStdcall,             // announcePinUpdate is not __stdcall (the build drops it)
    KeepsMemory,             // keeps 1 MB for ever on every delivery
    ReleaseDestroysFactory,  // the factory counts, and its release that reaches 0 destroys it
    FastMathAtLoad,          // its start-up turns on flush-to-zero and denormals-are-zero, as -ffast-math does
    RoundsTowardZero,        // its first object sets the floating-point rounding toward zero
    UnmasksDivideByZero,     // a delivery unmasks the floating-point divide-by-zero exception
    LocaleAtLoad,            // its start-up switches the C locale
    FolderOnCreate,          // its first object changes the current folder
    PathInFront,             // its first object puts a folder of its own in front of PATH
    CrashHandlerAtLoad,      // its start-up installs a crash handler of its own and leaves it there
    TextOnStack,             // copies a delivered text onto its stack, eight bytes a unit
    SlowCreate,              // createModuleInstance takes 60 ms
    TextOverrun,             // keeps a copy of a delivered text with its terminating zero unit past the block
    WritesAfterFree,         // the last release clears a field of the object after deleting it
    ReadsAfterFree,          // a creation reads the count of the object released last, freed by then
    UnsetFirstMemory,        // the first memory starts as two units of a block it never wrote
    UsesUsableSize,          // no defect: a delivered text is copied into all of the room its block has, then grown
    FreesInside,             // a delivered text's scratch block is freed through a pointer 8 bytes into it
    RefusesSelector,         // a delivery to the selector, a described pin, answers FAIL
    CachesOnFirstFailure,    // no defect: the first failed allocation makes it keep a 32-byte block for ever
    NeedsVoiceZero,          // no defect: a delivery or an announce for a voice other than 0 answers FAIL
    LeaksOnFailedCreate,     // a creation that fails for lack of memory keeps the 24-byte block it made first
    ReadsEmptyDelivery,      // a trigger's delivery reads its first byte, even when none was delivered
    SelectorStopsAtTwo,      // the selector's last memory, 3, is taken as out of range
    BoolAnyByte,             // a boolean of a size other than 1 or 4 is true when any of its bytes is
    TextKeepsOddByte,        // a text of an odd size keeps its last byte
    EmptyTextIgnored,        // a delivery of the empty text leaves the text as it was
    TextEndsAtZeroUnit,      // a delivered text ends at its first zero unit, as a C string would
    FactoryAnswersEveryIid,  // the factory's queryInterface hands itself out for any identity
    CreatesEveryKind,        // createModuleInstance makes an object whatever kind is asked for
    CreatesWithoutPinHost,   // createModuleInstance makes an object for a host that offers no pin host
    CreatesForAnyId,         // createModuleInstance makes its one module whatever id is asked for
    ReleaseAnswersOld,       // release answers the count it had before the release
    MatchesIdPrefix,         // createModuleInstance takes any id its module's id begins with, but the empty one
    SetsVariable,            // its first object sets a variable through the system (SetEnvironmentVariableW, setenv)
    AnswersTrue,             // a delivery it takes answers 1, as a function answering bool would
    TransmitsNullData,       // a store transmits its stored text as 4 bytes at a null pointer
    EndsItsThread,           // no defect: every creation starts a thread and waits for it to end
    WritesIntoIid,           // an object's queryInterface clears the identifier it is asked for, which the host owns
    WritesIntoId,            // createModuleInstance ends the id text it is given where it stops reading, in place
    LocaleAtUnload,          // a static destructor switches the C locale
    WritesIntoRefusedIid,    // an object's queryInterface clears an identifier it refuses, which the host owns
    IdentityUncounted,       // queryInterface hands out the MP_IID_UNKNOWN identity without adding a reference
    Pinless,                 // no defect: a module of no pins, answering FAIL to every delivery and announce
    RemovesVariable,         // its first object removes PATH from the environment
    IgnoresBrokenPipes,      // its first object ignores SIGPIPE, as network code often does (POSIX)
    BlocksChildSignals,      // its first object blocks SIGCHLD on the calling thread (POSIX)
    SlowRelease,             // every release takes 15 ms
    LeaksOnFailedDelivery,   // a delivery that fails for lack of memory keeps the 24-byte block it made first
    BoolShortWord,           // a boolean given 2 bytes is read as a 16-bit word
    ChangesPriority,         // its first object lowers the calling thread's priority (SCHED_BATCH natively)
    FactoryRefusesItself,    // the factory refuses MP_IID_FACTORY with UNSUPPORTED, yet leaves itself in out
    RefusesKnownIidsOnly,    // an object's queryInterface refuses the format's other identifiers, and answers any else
    KeepsThreadSlot,         // every creation makes a thread-local slot with a destructor of its own, never freed
    FreesThreadSlot,         // no defect: a thread-local slot made at load and freed at unload
    KeepsThreadValue,        // puts a value on the calling thread in a slot with a destructor of its own, never freed
    UncheckedFirstBlock,     // a delivery writes into its first block without checking that it was allocated
    CrashesOnThreadAttach,   // its DllMain writes through a null pointer when a thread starts (Windows)
    CrashesOnThreadDetach,   // its DllMain writes through a null pointer when a thread ends (Windows)
    SendsFromItsThread,      // sends its outputs to the host from a thread of its own, joined before the call returns
    SlowOneInHundred,        // every hundredth delivery sleeps 20 ms
    SpinsOneInHundred,       // every hundredth delivery spins for 20 ms of processor time
    HangsAtExit,             // has the process wait for a signal when it exits, by an exit handler (POSIX)
    GrowsBlocks,             // no defect: every creation grows a block from 8 to 4096 bytes (HeapReAlloc on Windows)
    WritesIntoPipes,         // writes bytes into every pipe it finds open, from descriptor 3 up, at its first creation
    FileMaskAtLoad,          // its start-up sets the file-creation mask (umask(0); _umask(_S_IWRITE) on Windows)
    TimerSlackOnCreate,      // its first object sets the calling thread's timer slack to 1 ns (POSIX)
    NullOutputOnCreate,      // its first object puts /dev/null on descriptor 1 (POSIX)
    FewerFilesOnCreate,      // its first object lowers the limit of open files to 64 (POSIX)
    SignalStackOnCreate,     // its first object sets an alternate signal stack of its own on the thread (POSIX)
    LockFileAtLoad,          // makes a lock file in the temporary folder when it loads, and refuses every object
                             // when it finds one there
    BrushPerObject,          // every creation makes a GDI brush, never deleted (Windows)
    UsesScreenDc,            // no defect: every creation takes the screen's device context and gives it back (Windows)
    WindowClassAtLoad,       // its start-up registers a window class of its own, never unregistered (Windows)
    ComOnCreate,             // every creation initialises COM on the calling thread as multithreaded (Windows)
    TimerPeriodAtLoad,       // its start-up asks for a 1 ms timer period, never ended (Windows)
    SendsNaN,                // every announce sends NaN on pin 20, a float output it describes, then infinity
    FileAtFixedPath,         // its start-up makes a file at a fixed path of its own: in the folder MP_EXPECT_RUN
                             // names, where the tests run it (POSIX)
};
constexpr Defect defect = Defect::MP_BROKEN_DEFECT;

enum class Prints {
    Nothing,
    CheckLines,   // lines like mphost's own child protocol on every announce
    Dots,         // a dot without a line feed on every large delivery
    BothStreams,  // a line on standard output and one on standard error on every delivery
};
constexpr Prints prints = Prints::MP_BROKEN_PRINTS;

}  // namespace

#include "SystemDefects.h"

namespace {

void printOnAnnounce()
{
    if constexpr (prints == Prints::CheckLines) {
        std::printf("check pin 2\ncheck 4000000000\npass\n");
    }
}

void printOnDelivery(int32_t size)
{
    if constexpr (prints == Prints::Dots) {
        if (size > 1000) {
            std::fputs(".", stdout);
        }
    } else if constexpr (prints == Prints::BothStreams) {
        std::printf("delivered %d bytes\n", static_cast<int>(size));
        std::fprintf(stderr, "warning: delivered %d bytes\n", static_cast<int>(size));
    }
}

// The processor time the calling thread has run, in seconds.
[[maybe_unused]] double threadProcessorSeconds()
{
#if defined(_WIN32)
    FILETIME created{};
    FILETIME exited{};
    FILETIME kernel{};
    FILETIME user{};
    GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user);
    const auto ticks = [](const FILETIME& time) {
        return static_cast<double>((uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime);
    };
    return (ticks(kernel) + ticks(user)) * 1e-7;
#else
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
#endif
}

// Keeps the processor busy for `seconds` of the thread's own running, however
// long the machine makes it wait between. The count may move in steps (10
// ms under Wine): it is counted from its first step.
[[maybe_unused]] void spinFor(double seconds)
{
    const double start = threadProcessorSeconds();
    double stepped = start;
    while (stepped == start) {
        stepped = threadProcessorSeconds();
    }
    const double until = stepped + seconds;
    volatile unsigned spun = 0;
    while (threadProcessorSeconds() < until) {
        spun = spun + 1;
    }
}

using Bytes = std::vector<uint8_t>;

// The module's table as this library declares it: the interface's, except
// where the build says an operation lost its calling convention.
#ifndef MP_BROKEN_ANNOUNCE_CALL
#define MP_BROKEN_ANNOUNCE_CALL MP_CALL
#endif
struct UserInterfaceTable : mp::IMpUnknown {
    virtual int32_t MP_CALL uiOperationA() = 0;
    virtual int32_t MP_CALL deliverPinValue(int32_t pinId, int32_t voice, int32_t size, const void* data) = 0;
    virtual int32_t MP_BROKEN_ANNOUNCE_CALL announcePinUpdate(int32_t pinId, int32_t voice) = 0;
    virtual int32_t MP_CALL uiOperationB(int32_t a, int32_t b, int32_t c) = 0;
    virtual int32_t MP_CALL uiOperationC() = 0;
    virtual int32_t MP_CALL uiOperationD(int32_t a) = 0;

protected:
    ~UserInterfaceTable() = default;
};

#if defined(_WIN32)
[[maybe_unused]] DWORD WINAPI sleepForever(void*)
{
    Sleep(INFINITE);
    return 0;
}
#endif

// What ThreadNeverEnds and StartsHelper start.
// The floating-point control registers, as a library's own code sets them.
[[maybe_unused]] void setFloatControl(uint16_t x87Clear, uint16_t x87Set, uint32_t mxcsrClear, uint32_t mxcsrSet)
{
    uint16_t word = 0;
    uint32_t mxcsr = 0;
    __asm__ volatile("fnstcw %0" : "=m"(word));
    __asm__ volatile("stmxcsr %0" : "=m"(mxcsr));
    word = static_cast<uint16_t>((word & ~x87Clear) | x87Set);
    mxcsr = (mxcsr & ~mxcsrClear) | mxcsrSet;
    __asm__ volatile("fldcw %0" : : "m"(word));
    __asm__ volatile("ldmxcsr %0" : : "m"(mxcsr));
}

#if !defined(_WIN32)
[[maybe_unused]] void ownCrashHandler(int)
{}
#else
[[maybe_unused]] LONG WINAPI ownCrashFilter(EXCEPTION_POINTERS*)
{
    return EXCEPTION_CONTINUE_SEARCH;
}
#endif

// A text's units widened to eight bytes each in a buffer on the stack, as
// a careless conversion does; a long text overflows the stack.
#define MP_BROKEN_STACK_BUFFER(bytes) __builtin_alloca(bytes)
[[maybe_unused]] __attribute__((noinline)) void copyOntoStack(const uint8_t* text, size_t size)
{
    auto* wide = static_cast<volatile uint64_t*>(MP_BROKEN_STACK_BUFFER(size * 4));
    // From the top down, as a stack is touched, so that the guard is met.
    for (size_t unit = size / 2; unit-- > 0;) {
        wide[unit] = text[2 * unit];
    }
}

// What its first object changes in the process, once a load.
[[maybe_unused]] void changeOnFirstObject()
{
    static bool changed = false;
    if (changed) {
        return;
    }
    changed = true;
    if constexpr (defect == Defect::RoundsTowardZero) {
        setFloatControl(0x0C00, 0x0C00, 0x6000, 0x6000);
    }
    if constexpr (defect == Defect::FolderOnCreate) {
#if defined(_WIN32)
        SetCurrentDirectoryW(L"C:\\");
#else
        static_cast<void>(chdir("/"));
#endif
    }
    if constexpr (defect == Defect::PathInFront) {
#if defined(_WIN32)
        const wchar_t* path = _wgetenv(L"PATH");
        _wputenv((std::wstring(L"PATH=C:\\olk-broken;") + (path != nullptr ? path : L"")).c_str());
#else
        const char* path = getenv("PATH");
        setenv("PATH", (std::string("/opt/olk-broken:") + (path != nullptr ? path : "")).c_str(), 1);
#endif
    }
    if constexpr (defect == Defect::SetsVariable) {
#if defined(_WIN32)
        SetEnvironmentVariableW(L"OLK_BROKEN_SET", L"1");
#else
        setenv("OLK_BROKEN_SET", "1", 1);
#endif
    }
    if constexpr (defect == Defect::RemovesVariable) {
#if defined(_WIN32)
        SetEnvironmentVariableW(L"PATH", nullptr);
#else
        unsetenv("PATH");
#endif
    }
    if constexpr (defect == Defect::ChangesPriority) {
#if defined(_WIN32)
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
#else
        const sched_param batch{};
        pthread_setschedparam(pthread_self(), SCHED_BATCH, &batch);
#endif
    }
#if !defined(_WIN32)
    if constexpr (defect == Defect::IgnoresBrokenPipes) {
        signal(SIGPIPE, SIG_IGN);
    }
    if constexpr (defect == Defect::BlocksChildSignals) {
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGCHLD);
        pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    }
#endif
}

#if defined(_WIN32)
[[maybe_unused]] VOID WINAPI forgetSlotValue(PVOID /*value*/)
{}
#else
[[maybe_unused]] void forgetSlotValue(void* /*value*/)
{}
#endif

// A thread-local slot whose destructor is the library's; 0 for none.
[[maybe_unused]] unsigned long makeThreadSlot()
{
#if defined(_WIN32)
    const DWORD slot = FlsAlloc(forgetSlotValue);
    return slot == FLS_OUT_OF_INDEXES ? 0 : slot + 1;
#else
    pthread_key_t key = 0;
    return pthread_key_create(&key, forgetSlotValue) == 0 ? key + 1 : 0;
#endif
}

[[maybe_unused]] void freeThreadSlot(unsigned long slot)
{
    if (slot == 0) {
        return;
    }
#if defined(_WIN32)
    FlsFree(static_cast<DWORD>(slot - 1));
#else
    pthread_key_delete(static_cast<pthread_key_t>(slot - 1));
#endif
}

// A value for the calling thread in the slot, whose destructor runs when
// the thread ends.
[[maybe_unused]] void setSlotValue(unsigned long slot)
{
    static int value = 0;
    if (slot == 0) {
        return;
    }
#if defined(_WIN32)
    FlsSetValue(static_cast<DWORD>(slot - 1), &value);
#else
    pthread_setspecific(static_cast<pthread_key_t>(slot - 1), &value);
#endif
}

// FreesThreadSlot's slot, made when the library loads and freed when it
// unloads.
struct SlotOfTheLoad {
    unsigned long slot = defect == Defect::FreesThreadSlot ? makeThreadSlot() : 0;
    SlotOfTheLoad() = default;
    SlotOfTheLoad(const SlotOfTheLoad&) = delete;
    SlotOfTheLoad& operator=(const SlotOfTheLoad&) = delete;
    ~SlotOfTheLoad() { freeThreadSlot(slot); }
} slotOfTheLoad;

// Whether a block grown from 8 to 4096 bytes keeps what it held.
[[maybe_unused]] bool growsABlock()
{
#if defined(_WIN32)
    const HANDLE heap = GetProcessHeap();
    auto* block = static_cast<char*>(HeapAlloc(heap, 0, 8));
    auto* grown = block == nullptr ? nullptr : static_cast<char*>(std::memcpy(block, "olk-grow", 8));
    grown = grown == nullptr ? nullptr : static_cast<char*>(HeapReAlloc(heap, 0, block, 4096));
    const bool kept = grown != nullptr && std::memcmp(grown, "olk-grow", 8) == 0;
    HeapFree(heap, 0, grown != nullptr ? grown : block);
#else
    auto* block = static_cast<char*>(std::malloc(8));
    auto* grown = block == nullptr ? nullptr : static_cast<char*>(std::memcpy(block, "olk-grow", 8));
    grown = grown == nullptr ? nullptr : static_cast<char*>(std::realloc(block, 4096));
    const bool kept = grown != nullptr && std::memcmp(grown, "olk-grow", 8) == 0;
    std::free(grown != nullptr ? grown : block);
#endif
    return kept;
}

[[maybe_unused]] void startOnce()
{
    if constexpr (defect == Defect::ThreadNeverEnds) {
#if defined(_WIN32)
        CreateThread(nullptr, 0, sleepForever, nullptr, 0, nullptr);
#else
        std::thread([] {
            while (true) {
                pause();
            }
        }).detach();
#endif
    } else {
#if defined(_WIN32)
        // find.exe reads its input to the end, which never comes: the
        // library keeps the pipe's other end.
        SECURITY_ATTRIBUTES inherited{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE input = nullptr;
        HANDLE kept = nullptr;
        if (!CreatePipe(&input, &kept, &inherited, 0)) {
            return;
        }
        SetHandleInformation(kept, HANDLE_FLAG_INHERIT, 0);
        wchar_t command[] = L"find.exe \"x\"";
        STARTUPINFOW startup{};
        startup.cb = sizeof(startup);
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = input;
        PROCESS_INFORMATION started{};
        if (CreateProcessW(nullptr, command, nullptr, nullptr, TRUE, DETACHED_PROCESS, nullptr, nullptr, &startup,
                           &started)) {
            CloseHandle(started.hThread);
            CloseHandle(started.hProcess);
        }
        CloseHandle(input);
#else
        if (fork() == 0) {
            setsid();
            prctl(PR_SET_NAME, "olk-helper");
            sleep(60);
            _exit(0);
        }
#endif
    }
}

// Runs one call of the library: a failed allocation makes it answer FAIL,
// unless the library lets the exception out.
template <class Call>
auto survivingOutOfMemory(const Call& call) -> decltype(call())
{
    if constexpr (defect == Defect::ThrowsOutOfMemory) {
        return call();
    } else {
        try {
            return call();
        } catch (const std::bad_alloc&) {
            if constexpr (defect == Defect::CachesOnFirstFailure) {
                // Made once, as GCC's unwinder sets its tables up on the
                // first exception: no fault of the failed call.
                static void* const cache = std::malloc(32);
                brokenLastLeaked = cache;
            }
            return mp::MP_RESULT_FAIL;
        }
    }
}

class BrokenMemory final : public UserInterfaceTable {
public:
    explicit BrokenMemory(mp::IMpPinHost* host) : host(host)
    {
        if constexpr (defect == Defect::CallsHostAddRef) {
            host->addRef();
        }
        for (int32_t pin : {1, 10, 11, 12, 13}) {
            values[pin] = {};
        }
        values[2] = values[3] = values[4] = {0};
        values[5] = {defect == Defect::WrongStartingValue ? uint8_t{1} : uint8_t{0}, 0, 0, 0};
        if constexpr (defect == Defect::SendsNaN) {
            values[20] = {0, 0, 0, 0};
        }
        if constexpr (defect == Defect::UnsetFirstMemory) {
            auto* unset = static_cast<volatile uint8_t*>(std::malloc(4));
            if (unset != nullptr) {
                const uint8_t text[4] = {unset[0], unset[1], unset[2], unset[3]};
                std::free(const_cast<uint8_t*>(unset));
                values[10].assign(text, text + 4);
            }
        }
    }

    int32_t references() const { return count; }

    int32_t MP_CALL queryInterface(const mp::MpGuid* iid, void** out) override
    {
        if constexpr (defect == Defect::WritesIntoIid) {
            const bool asked = mp::sameGuid(*iid, mp::MP_IID_USER_INTERFACE);
            const_cast<mp::MpGuid*>(iid)->data1 = 0;
            if (asked) {
                *out = this;
                addRef();
                return mp::MP_RESULT_OK;
            }
        }
        const bool answered =
            defect == Defect::RefusesKnownIidsOnly
                ? !mp::sameGuid(*iid, mp::MP_IID_FACTORY) && !mp::sameGuid(*iid, mp::MP_IID_PIN_HOST)
                : mp::sameGuid(*iid, mp::MP_IID_UNKNOWN) || mp::sameGuid(*iid, mp::MP_IID_USER_INTERFACE);
        if (answered) {
            *out = this;
            const bool forgets = defect == Defect::QueryForgetsAddRef ||
                                 (defect == Defect::IdentityUncounted && mp::sameGuid(*iid, mp::MP_IID_UNKNOWN));
            if (!forgets) {
                addRef();
            }
            return mp::MP_RESULT_OK;
        }
        if constexpr (defect == Defect::WritesIntoRefusedIid) {
            const_cast<mp::MpGuid*>(iid)->data1 = 0;
        }
        if constexpr (defect != Defect::QueryKeepsOut) {
            *out = nullptr;
        }
        return mp::MP_RESULT_UNSUPPORTED;
    }
    int32_t MP_CALL addRef() override { return ++count; }
    int32_t MP_CALL release() override
    {
        if constexpr (defect == Defect::SlowRelease) {
            std::this_thread::sleep_for(std::chrono::milliseconds(15));
        }
        const int32_t left = --count;
        if (left == 0) {
            if constexpr (defect == Defect::ExitsInRelease) {
                std::exit(0);
            }
            if constexpr (defect == Defect::CrashesOnItsThread) {
                std::thread([] {
                    int* volatile nowhere = nullptr;
                    *static_cast<volatile int*>(nowhere) = 1;
                }).detach();
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            if constexpr (defect == Defect::ReleaseFreesTwice) {
                this->~BrokenMemory();
                void* volatile memory = this;  // hidden from the compiler's use-after-free warning
                ::operator delete(memory);
                ::operator delete(memory);
            } else if constexpr (defect == Defect::WritesAfterFree) {
                auto* volatile self = this;
                delete self;
                self->count = -1;
            } else if constexpr (defect == Defect::ReadsAfterFree) {
                brokenLastReleased = this;
                delete this;
            } else {
                delete this;
            }
        }
        return defect == Defect::ReleaseAnswersOld ? left + 1 : left;
    }
    int32_t MP_CALL uiOperationA() override { return mp::MP_RESULT_OK; }
    int32_t MP_CALL deliverPinValue(int32_t pinId, int32_t voice, int32_t size, const void* data) override
    {
        if constexpr (defect == Defect::Pinless) {
            return mp::MP_RESULT_FAIL;
        }
        const int32_t answer = survivingOutOfMemory([&] { return deliverValue(pinId, voice, size, data); });
        return defect == Defect::AnswersTrue && answer == mp::MP_RESULT_OK ? 1 : answer;
    }
    int32_t MP_BROKEN_ANNOUNCE_CALL announcePinUpdate(int32_t pinId, int32_t voice) override
    {
        if constexpr (defect == Defect::Pinless) {
            return mp::MP_RESULT_FAIL;
        }
        return survivingOutOfMemory([&] { return announceUpdate(pinId, voice); });
    }

    int32_t deliverValue(int32_t pinId, int32_t voice, int32_t size, const void* data)
    {
        if (voice != 0 && defect == Defect::NeedsVoiceZero) {
            return mp::MP_RESULT_FAIL;
        }
        if (pinId == 5 && defect == Defect::RefusesSelector) {
            return mp::MP_RESULT_FAIL;
        }
        printOnDelivery(size);
        if constexpr (defect == Defect::UnmasksDivideByZero) {
            setFloatControl(0x0004, 0, 0x0200, 0);
        }
        if constexpr (defect == Defect::TextOnStack) {
            if (pinId == 1 && size > 0) {
                copyOntoStack(static_cast<const uint8_t*>(data), static_cast<size_t>(size));
            }
        }
        if constexpr (defect == Defect::KeepsMemory) {
            static std::vector<std::unique_ptr<char[]>> kept;
            kept.emplace_back(new char[1 << 20]);
        }
        const auto found = values.find(pinId);
        if (found == values.end()) {
            return defect == Defect::AcceptsEveryPin ? mp::MP_RESULT_OK : mp::MP_RESULT_FAIL;
        }
        const auto* bytes = static_cast<const uint8_t*>(data);
        if constexpr (defect == Defect::ReadsEmptyDelivery) {
            if (pinId == 2 || pinId == 4) {
                values[pinId] = {bytes[0]};
                return mp::MP_RESULT_OK;
            }
        }
        if constexpr (defect == Defect::IntReadsPastTwoBytes) {
            if (pinId == 5 && size == 2) {
                std::memcpy(&values[5][0], bytes, 4);
                return mp::MP_RESULT_OK;
            }
        }
        if constexpr (defect == Defect::SlowOneInHundred || defect == Defect::SpinsOneInHundred) {
            static unsigned deliveries = 0;
            if (++deliveries % 100 == 0) {
                if (defect == Defect::SlowOneInHundred) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                } else {
                    spinFor(0.020);
                }
            }
        }
        if constexpr (defect == Defect::UncheckedFirstBlock) {
            auto* volatile first = static_cast<char*>(std::malloc(16));
            first[0] = 1;  // null when it failed
            std::free(first);
        }
        void* volatile scratch = defect == Defect::LeaksOnFailedDelivery && size > 0 ? std::malloc(24) : nullptr;
        Bytes value(bytes, bytes + (size > 0 ? size : 0));  // scratch is lost when this throws
        std::free(scratch);
        if (pinId == 1 || pinId >= 10) {
            if constexpr (defect == Defect::WritesIntoDelivery) {
                if (size > 0) {
                    const_cast<uint8_t*>(bytes)[0] = 0;
                }
            }
            if constexpr (defect == Defect::KeepsDelivery) {
                kept = size > 0 ? bytes : nullptr;
            }
            if constexpr (defect == Defect::CrashOnText) {
                int* volatile nowhere = nullptr;
                *nowhere = 1;
            }
            if constexpr (defect == Defect::EmptyTextIgnored) {
                if (value.empty()) {
                    return mp::MP_RESULT_OK;
                }
            }
            if constexpr (defect == Defect::TextEndsAtZeroUnit) {
                for (size_t at = 0; at + 1 < value.size(); at += 2) {
                    if (value[at] == 0 && value[at + 1] == 0) {
                        value.resize(at);
                        break;
                    }
                }
            }
            if constexpr (defect != Defect::TextKeepsOddByte) {
                value.resize(value.size() & ~size_t{1});
            }
            if constexpr (defect == Defect::FreesInside) {
                auto* scratch = static_cast<char*>(std::malloc(16));
                if (scratch != nullptr) {
                    char* volatile inside = scratch + 8;
                    std::free(inside);
                    std::free(scratch);
                }
            }
            if constexpr (defect == Defect::UsesUsableSize) {
                // All the room the allocator says the block has, then (on
                // Windows) 8 bytes more grown in place, then twice as much by
                // reallocation.
                auto* copy = static_cast<uint8_t*>(std::malloc(value.size() + 1));
#if defined(_WIN32)
                const size_t room = copy != nullptr ? _msize(copy) : 0;
#else
                const size_t room = copy != nullptr ? malloc_usable_size(copy) : 0;
#endif
                if (copy != nullptr) {
                    std::memset(copy, 1, room);
#if defined(_WIN32)
                    // Grown in place where the runtime can: all of it is ours.
                    if (_expand(copy, room + 8) != nullptr) {
                        std::memset(copy + room, 3, 8);
                    }
#endif
                    auto* grown = static_cast<uint8_t*>(std::realloc(copy, 2 * room));
                    if (grown != nullptr) {
                        std::memset(grown + room, 2, room);
                        copy = grown;
                    }
                    std::free(copy);
                }
            }
            if constexpr (defect == Defect::TextOverrun) {
                // A C text of the units, its terminator written one unit
                // past the block.
                std::free(terminated);
                terminated = static_cast<uint16_t*>(std::malloc(value.size()));
                if (terminated != nullptr) {
                    std::memcpy(terminated, value.data(), value.size());
                    terminated[value.size() / 2] = 0;
                }
            }
            if (defect == Defect::TextDropsLastUnit && value.size() >= 2) {
                value.resize(value.size() - 2);
            }
        } else if (pinId == 5) {
            if (value.size() != 4) {
                return mp::MP_RESULT_OK;
            }
        } else if (value.size() == 4 && defect == Defect::BoolFirstByteOfWord) {
            value = {static_cast<uint8_t>(value[0] != 0 ? 1 : 0)};
        } else if (value.size() == 4) {
            int32_t word = 0;
            std::memcpy(&word, value.data(), 4);
            value = {static_cast<uint8_t>(word != 0 ? 1 : 0)};
        } else if (value.empty()) {
            return mp::MP_RESULT_OK;
        } else if (value.size() == 2 && defect == Defect::BoolShortWord) {
            value = {static_cast<uint8_t>(value[0] != 0 || value[1] != 0 ? 1 : 0)};
        } else if (defect == Defect::BoolAnyByte) {
            bool any = false;
            for (uint8_t byte : value) {
                any = any || byte != 0;
            }
            value = {static_cast<uint8_t>(any ? 1 : 0)};
        } else {
            value.resize(1);
        }
        found->second = value;
        if constexpr (defect == Defect::TransmitsOnDelivery) {
            host->transmitPin(pinId, static_cast<int32_t>(value.size()), value.data(), 0);
        }
        return mp::MP_RESULT_OK;
    }
    int32_t announceUpdate(int32_t pinId, int32_t voice)
    {
        if (voice != 0 && defect == Defect::NeedsVoiceZero) {
            return mp::MP_RESULT_FAIL;
        }
        printOnAnnounce();
        if constexpr (defect == Defect::SendsNaN) {
            // A level computed from nothing: 0/0, then 1/0.
            for (const uint32_t bits : {0x7FC00000u, 0x7F800000u}) {
                uint8_t level[4];
                std::memcpy(level, &bits, sizeof(level));
                host->transmitPin(20, 4, level, 0);
            }
        }
        if constexpr (defect == Defect::KeepsDelivery) {
            if (pinId == 1 && kept != nullptr) {
                values[3] = {kept[0]};
            }
        }
        if constexpr (defect == Defect::ThrowsOnStore) {
            if (pinId == 2) {
                throw std::runtime_error("");
            }
        }
        if (values.find(pinId) == values.end()) {
            return defect == Defect::AcceptsEveryPin ? mp::MP_RESULT_OK : mp::MP_RESULT_FAIL;
        }
        if (pinId != 2 && pinId != 4) {
            return mp::MP_RESULT_OK;
        }
        const uint8_t trigger = values[pinId][0];
        const bool on = defect == Defect::TriggerOnAnyNonZero ? trigger != 0 : trigger == 1;
        int32_t selector = 0;
        std::memcpy(&selector, values[5].data(), 4);
        const int32_t lastSlot = defect == Defect::SelectorStopsAtTwo ? 2 : 3;
        if (!on || selector < 0 || selector > lastSlot) {
            return mp::MP_RESULT_OK;
        }
        if (pinId == 2) {
            assign(10 + selector, values[1]);
        } else if constexpr (defect == Defect::HangInRecall) {
            for (volatile bool forever = true; forever;) {
            }
        } else if constexpr (defect == Defect::RecallSkipsSending) {
            values[1] = values[10 + selector];
        } else {
            assign(1, values[10 + selector]);
        }
        return mp::MP_RESULT_OK;
    }
    int32_t MP_CALL uiOperationB(int32_t, int32_t, int32_t) override
    {
        return mp::MP_RESULT_OK;
    }
    int32_t MP_CALL uiOperationC() override
    {
        return mp::MP_RESULT_OK;
    }
    int32_t MP_CALL uiOperationD(int32_t) override
    {
        return mp::MP_RESULT_OK;
    }

private:
    ~BrokenMemory()
    {
        if constexpr (defect == Defect::CallsHostAddRef) {
            host->release();
        }
        std::free(terminated);
    }

    void assign(int32_t pinId, Bytes value)
    {
        if (values[pinId] == value) {
            return;
        }
        values[pinId] = value;
        if constexpr (defect == Defect::TransmitsNullData) {
            host->transmitPin(pinId, 4, nullptr, 0);
            return;
        }
        if constexpr (defect == Defect::OddTextSize) {
            value.push_back(0);
        }
        if constexpr (defect == Defect::SendsFromItsThread) {
            std::thread([&] { host->transmitPin(pinId, static_cast<int32_t>(value.size()), value.data(), 0); }).join();
            return;
        }
        host->transmitPin(pinId, static_cast<int32_t>(value.size()), value.data(), 0);
    }

    mp::IMpPinHost* host;
    const uint8_t* kept = nullptr;
    uint16_t* terminated = nullptr;
    int32_t count = 0;
    std::map<int32_t, Bytes> values;
};

class BrokenFactory final : public mp::IMpFactory {
    int32_t references = 1;  // the library's own, where the factory counts

public:
    int32_t MP_CALL queryInterface(const mp::MpGuid* iid, void** out) override
    {
        if (defect == Defect::FactoryRefusesItself && mp::sameGuid(*iid, mp::MP_IID_FACTORY)) {
            *out = this;
            return mp::MP_RESULT_UNSUPPORTED;
        }
        if (mp::sameGuid(*iid, mp::MP_IID_UNKNOWN) || mp::sameGuid(*iid, mp::MP_IID_FACTORY) ||
            defect == Defect::FactoryAnswersEveryIid) {
            *out = this;
            addRef();
            return mp::MP_RESULT_OK;
        }
        *out = nullptr;
        return mp::MP_RESULT_UNSUPPORTED;
    }
    int32_t MP_CALL addRef() override { return defect == Defect::ReleaseDestroysFactory ? ++references : 16; }
    int32_t MP_CALL release() override
    {
        if constexpr (defect == Defect::ReleaseDestroysFactory) {
            if (--references == 0) {
                // What `delete this` leaves for the next caller: nothing of the object.
                std::memset(static_cast<void*>(this), 0, sizeof(*this));
            }
            return references;
        }
        return 1;
    }
    int32_t MP_CALL createModuleInstance(const mp::MpChar* uniqueId, int32_t kind, mp::IMpUnknown* host,
                                         void** out) override
    {
        return survivingOutOfMemory([&] { return create(uniqueId, kind, host, out); });
    }

    int32_t create(const mp::MpChar* uniqueId, int32_t kind, mp::IMpUnknown* host, void** out)
    {
        if constexpr (defect == Defect::GrowsBlocks) {
            if (!growsABlock()) {
                *out = nullptr;
                return mp::MP_RESULT_FAIL;
            }
        }
#if !defined(_WIN32)
        if constexpr (defect == Defect::WritesIntoPipes) {
            static bool written = false;
            for (int descriptor = 3; descriptor < 1024 && !written; ++descriptor) {
                struct stat status {};
                if (fstat(descriptor, &status) == 0 && S_ISFIFO(status.st_mode)) {
                    static const char bytes[16] = {'\xff', '\xff', '\xff', '\xff', '\xff', '\xff', '\xff', '\xff'};
                    [[maybe_unused]] const ssize_t sent = write(descriptor, bytes, sizeof(bytes));
                }
            }
            written = true;
        }
        if constexpr (defect == Defect::ClosesDescriptors) {
            static bool closed = false;
            for (int descriptor = 3; descriptor < 1024 && !closed; ++descriptor) {
                close(descriptor);
            }
            closed = true;
        }
#endif
        if constexpr (defect != Defect::RefusalKeepsOut) {
            *out = nullptr;
        }
        const std::u16string asked(uniqueId);
        if constexpr (defect == Defect::WritesIntoId) {
            const_cast<mp::MpChar*>(uniqueId)[asked.size()] = 0;
        }
        const std::u16string ours = defect == Defect::Pinless ? u"My OLK Pinless" : u"My OLK TxMemory";
        const bool prefix =
            defect == Defect::MatchesIdPrefix && !asked.empty() && ours.compare(0, asked.size(), asked) == 0;
        const bool known = asked == ours || prefix || defect == Defect::CreatesForAnyId;
        if (!known || (kind != 1 && defect != Defect::CreatesEveryKind)) {
            return mp::MP_RESULT_UNSUPPORTED;
        }
        if (lockedOut) {
            *out = nullptr;
            return mp::MP_RESULT_FAIL;
        }
        void* pinHost = nullptr;
        if (host != nullptr) {
            host->queryInterface(&mp::MP_IID_PIN_HOST, &pinHost);
        }
        if (pinHost == nullptr && defect != Defect::CreatesWithoutPinHost) {
            *out = nullptr;
            return mp::MP_RESULT_FAIL;
        }
        if constexpr (defect == Defect::ReadsAfterFree) {
            if (auto* last = static_cast<BrokenMemory*>(brokenLastReleased)) {
                brokenLastSeen = last->references();
            }
        }
        if constexpr (defect == Defect::KeepsThreadSlot) {
            makeThreadSlot();
        }
        takeFromSystemOnCreate();
        if constexpr (defect == Defect::KeepsThreadValue) {
            static const unsigned long slot = makeThreadSlot();
            setSlotValue(slot);
        }
        if constexpr (defect == Defect::EndsItsThread) {
            // Before the object, so that a thread that cannot start loses nothing.
            try {
                std::thread([] { brokenLastSeen = brokenLastSeen + 1; }).join();
            } catch (const std::system_error&) {
                return mp::MP_RESULT_FAIL;
            }
        }
        void* volatile scratch = defect == Defect::LeaksOnFailedCreate ? std::malloc(24) : nullptr;
        auto* module = new BrokenMemory(static_cast<mp::IMpPinHost*>(pinHost));  // lost when this throws
        std::free(scratch);
        changeOnFirstObject();
        if constexpr (defect == Defect::SlowCreate) {
            std::this_thread::sleep_for(std::chrono::milliseconds(60));
        }
        if constexpr (defect == Defect::HandlePerObject) {
#if defined(_WIN32)
            CreateEventW(nullptr, TRUE, FALSE, nullptr);
#else
            static_cast<void>(dup(0));
#endif
        }
        if constexpr (defect == Defect::ThreadNeverEnds) {
            static bool started = false;
            if (!started) {
                started = true;
                startOnce();
            }
        }
        if constexpr (defect == Defect::StartsHelper) {
            // Once a process, however often the library is loaded in it: a
            // name of the process's own, held open for its life, marks it
            // (the environment would be a change of the host's state).
#if defined(_WIN32)
            wchar_t marker[64];
            std::swprintf(marker, 64, L"Local\\MpBrokenHelper-%lu", GetCurrentProcessId());
            const HANDLE held = CreateEventW(nullptr, TRUE, FALSE, marker);
            if (held != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
                CloseHandle(held);
            } else if (held != nullptr) {
                startOnce();
            }
#else
            const int marker = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un name{};
            name.sun_family = AF_UNIX;
            const int length =
                std::snprintf(name.sun_path + 1, sizeof(name.sun_path) - 1, "mp-broken-helper-%d", getpid());
            if (bind(marker, reinterpret_cast<sockaddr*>(&name),
                     static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length)) == 0) {
                startOnce();
            } else {
                close(marker);
            }
#endif
        }
        if constexpr (defect == Defect::LeaksPerObject) {
            brokenLastLeaked = std::malloc(64);  // the ones before it are lost
        }
        module->addRef();
        *out = static_cast<mp::IMpUnknown*>(module);
        if constexpr (defect == Defect::WritesPastOut) {
            out[1] = nullptr;
        }
        return mp::MP_RESULT_OK;
    }
    int32_t MP_CALL getBuildInformation(int32_t* version, int32_t capacity, mp::MpChar* buffer) override
    {
        *version = 30000;
        if (buffer == nullptr || capacity <= 0) {
            return mp::MP_RESULT_OK;
        }
        const std::u16string text = u"MS Compiler V1500";
        const size_t units = std::min(text.size(), static_cast<size_t>(capacity) - 1);
        if constexpr (defect == Defect::BuildTextFromSecond) {
            if (units > 1) {
                text.copy(buffer + 1, units - 1, 1);
            }
        } else if constexpr (defect == Defect::BuildTextUnset) {
            volatile mp::MpChar unset[32];  // never written
            for (size_t i = 0; i < units; ++i) {
                buffer[i] = static_cast<mp::MpChar>(unset[i] | 1);  // never a terminator
            }
        } else {
            text.copy(buffer, units);
        }
        buffer[defect == Defect::BuildTextOverrun && units < text.size() ? units + 1 : units] = 0;
        return mp::MP_RESULT_OK;
    }
};

[[maybe_unused]] BrokenFactory theFactory;  // not handed out when each call makes a new one

// The C locale of LocaleAtLoad and LocaleAtUnload: one that prints numbers
// otherwise than "C" does, where the system has one.
[[maybe_unused]] void switchLocale()
{
#if defined(_WIN32)
    std::setlocale(LC_ALL, "German_Germany.1252");
#else
    std::setlocale(LC_ALL, "C.UTF-8");
#endif
}

struct StartUp {
    StartUp()
    {
        if constexpr (defect == Defect::FastMathAtLoad) {
            setFloatControl(0, 0, 0, 0x8040);
        }
        if constexpr (defect == Defect::LocaleAtLoad) {
            switchLocale();
        }
        if constexpr (defect == Defect::CrashHandlerAtLoad) {
#if defined(_WIN32)
            SetUnhandledExceptionFilter(ownCrashFilter);
#else
            struct sigaction action {};
            action.sa_handler = ownCrashHandler;
            sigaction(SIGSEGV, &action, nullptr);
#endif
        }
        takeFromSystemAtLoad();
        if constexpr (defect == Defect::SlowToLoad) {
            std::this_thread::sleep_for(std::chrono::milliseconds(4000));
        }
        if constexpr (defect == Defect::CrashesWhenLoaded) {
            volatile int* volatile nowhere = nullptr;
            *nowhere = 1;
        }
#if !defined(_WIN32)
        if constexpr (defect == Defect::HangsAtExit) {
            // An exit handler of the process's (no object of its own, so not
            // run when the library unloads): pause, the C library's, which is
            // still there at exit.
            __cxa_atexit(reinterpret_cast<void (*)(void*)>(reinterpret_cast<void*>(pause)), nullptr, nullptr);
        }
#endif
#if defined(_WIN32) && defined(MP_BROKEN_CALLS_HELPER)
        helperAnswer = mp_helper_answer();
#endif
    }
    int helperAnswer = 0;
    ~StartUp()
    {
        if constexpr (defect == Defect::CrashesWhenUnloaded) {
            volatile int* volatile nowhere = nullptr;
            *nowhere = 1;
        }
        if constexpr (defect == Defect::LocaleAtUnload) {
            switchLocale();
        }
    }
} startUp;

}  // namespace

extern "C" MP_EXPORT int32_t MP_CALL MP_GetFactory(void** out)
{
    if constexpr (defect == Defect::NewFactoryEachCall) {
        *out = static_cast<mp::IMpUnknown*>(new BrokenFactory());
    } else {
        *out = static_cast<mp::IMpUnknown*>(&theFactory);
    }
    return mp::MP_RESULT_OK;
}

#if defined(_WIN32)
extern "C" int MP_CALL DllMain(void*, unsigned long reason, void*)
{
    if ((defect == Defect::CrashesOnThreadAttach && reason == DLL_THREAD_ATTACH) ||
        (defect == Defect::CrashesOnThreadDetach && reason == DLL_THREAD_DETACH)) {
        volatile int* volatile nowhere = nullptr;
        *nowhere = 1;
    }
    return 1;
}
#endif
