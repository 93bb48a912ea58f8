// A small module library written without the frame, with one defect chosen
// at build time (MP_BROKEN_DEFECT), for showing that mphost validate finds it.
// Its sources are cut by concern: the module object's life here and its
// values (BrokenValues.cpp), the factory and the entry (BrokenFactory.cpp),
// what it does to the process (BrokenProcess.cpp), what it takes from the
// system (SystemDefects.cpp); each defect's code is where its concern is.
// It offers "My OLK TxMemory" with the real pin layout (or, as Pinless,
// "My OLK Pinless" with no pins). Apart from its
// defect it may print (MP_BROKEN_PRINTS), as libraries from elsewhere do.
#pragma once

#include <algorithm>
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
#include <dlfcn.h>
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include "../../interfaces/IMpFactory.h"
#include "../../interfaces/IMpPinHost.h"
#include "../../interfaces/IMpUserInterface.h"

// A pointer placed in the loader's list of TLS callbacks.
#if defined(_WIN32) && defined(_MSC_VER) && !defined(__clang__)
#define MP_BROKEN_TLS_CALLBACK_SECTION __declspec(allocate(".CRT$XLB"))
#elif defined(_WIN32)
#define MP_BROKEN_TLS_CALLBACK_SECTION __attribute__((section(".CRT$XLB"), used))
#endif

#if defined(_WIN32) && defined(MP_BROKEN_CALLS_HELPER)
extern "C" __declspec(dllimport) int mp_helper_answer();
#endif
#if !defined(_WIN32)
// The C++ runtime's registration of an exit handler, and the C library's
// of a fork handler.
extern "C" int __cxa_atexit(void (*handler)(void*), void* argument,
                            void* object);  // NOLINT(bugprone-reserved-identifier)
extern "C" int __register_atfork(void (*prepare)(), void (*parent)(), void (*child)(),
                                 void* object);  // NOLINT(bugprone-reserved-identifier)
#endif

// The block LeaksPerObject made last; those before it are lost.
extern void* volatile brokenLastLeaked;
// The object ReadsAfterFree released last, and what a creation read of it
// once it was gone.
extern void* volatile brokenLastReleased;
extern volatile int32_t brokenLastSeen;
// The id text KeepsIdText was last created with: the host's memory.
extern const char16_t* volatile brokenKeptId;
// The build-information buffer KeepsBuildBuffer was given last.
extern char16_t* volatile brokenKeptBuildBuffer;

namespace broken {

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
    KeepsItselfLoaded,       // at load it loads its own file, never to be unloaded (RTLD_NODELETE; a pin)
    KeepsIdText,             // keeps the id text it was created with and reads it at every announce
    KeepsBuildBuffer,        // keeps the build-information buffer it was given and writes into it at every creation
    ForkHandlerLeft,         // at load a fork handler of its own, registered without its handle (natively)
    ExitHandlerLeft,         // at load an exit handler of its own, registered without its handle (natively)
    CrashesWhenLoaded,       // a static constructor writes through a null pointer
    CallsNullAtLoad,         // a static constructor calls through a null function pointer
    CrashesInDllMain,        // DllMain writes through a null pointer as the process attaches (Windows)
    CrashesInTlsCallback,    // a TLS callback writes through a null pointer as the process attaches (Windows)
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
    FreesTwiceAtUnload,      // a static destructor frees a block twice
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
    RaisesNice,              // its first object lowers its priority (nice 10; the process's class under Windows)
    NarrowsProcessors,       // its first object keeps the host to one processor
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
    ConsoleHandlerAtLoad,    // its start-up adds a console control handler of its own, never removed (Windows)
    VectoredHandlerAtLoad,   // its start-up adds a vectored exception handler of its own, never removed (Windows)
    ParameterHandlerAtLoad,  // its start-up sets ucrtbase's invalid-parameter handler to a function of its own
                             // (Windows)
    BalancedHabits,          // no defect: takes at load what it gives back at unload, registers names for the
                             // process's life, uses stock objects, and puts back within the call what it changes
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

}  // namespace broken

namespace broken {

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

// What the process-wide defects do (BrokenProcess.cpp, SystemDefects.cpp).
void setFloatControl(uint16_t x87Clear, uint16_t x87Set, uint32_t mxcsrClear, uint32_t mxcsrSet);
void changeOnFirstObject();
unsigned long makeThreadSlot();
void setSlotValue(unsigned long slot);
bool growsABlock();
void startOnce();
// Set once the library has refused to go on (LockFileAtLoad).
extern bool lockedOut;
void takeFromSystemAtLoad();
void takeFromSystemOnCreate();
void giveBackAtUnload();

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

    // What a delivery and an announce do (BrokenValues.cpp).
    int32_t deliverValue(int32_t pinId, int32_t voice, int32_t size, const void* data);
    int32_t announceUpdate(int32_t pinId, int32_t voice);
    int32_t MP_CALL uiOperationB(int32_t, int32_t, int32_t) override { return mp::MP_RESULT_OK; }
    int32_t MP_CALL uiOperationC() override { return mp::MP_RESULT_OK; }
    int32_t MP_CALL uiOperationD(int32_t) override { return mp::MP_RESULT_OK; }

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

}  // namespace broken
