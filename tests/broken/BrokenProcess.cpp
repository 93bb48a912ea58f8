// What the broken library does to the process it is loaded in: at its
// load and unload, on its first object, and the threads and slots it makes.
#include "BrokenLibrary.h"

namespace broken {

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
    if constexpr (defect == Defect::RaisesNice) {
#if defined(_WIN32)
        SetPriorityClass(GetCurrentProcess(), BELOW_NORMAL_PRIORITY_CLASS);
#else
        setpriority(PRIO_PROCESS, 0, 10);
#endif
    }
    if constexpr (defect == Defect::NarrowsProcessors) {
#if defined(_WIN32)
        DWORD_PTR process = 0;
        DWORD_PTR system = 0;
        GetProcessAffinityMask(GetCurrentProcess(), &process, &system);
        SetProcessAffinityMask(GetCurrentProcess(), process & (~process + 1));
#else
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        sched_getaffinity(0, sizeof(allowed), &allowed);
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &allowed)) {
                CPU_SET(cpu, &one);
                break;
            }
        }
        sched_setaffinity(0, sizeof(one), &one);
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

namespace {

// What ForkHandlerLeft and ExitHandlerLeft leave registered.
[[maybe_unused]] void atForkOrExit()
{
    brokenLastSeen = brokenLastSeen + 1;
}

// Loads its own file once more, never to be unloaded.
[[maybe_unused]] void keepItselfLoaded()
{
#if defined(_WIN32)
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&keepItselfLoaded), &self);
#else
    Dl_info self{};
    if (dladdr(reinterpret_cast<void*>(&keepItselfLoaded), &self) != 0 && self.dli_fname != nullptr) {
        dlopen(self.dli_fname, RTLD_NOW | RTLD_NODELETE);
    }
#endif
}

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
        if constexpr (defect == Defect::KeepsItselfLoaded) {
            keepItselfLoaded();
        }
#if !defined(_WIN32)
        // Without the library's handle, the C library keeps them past the
        // unload.
        if constexpr (defect == Defect::ForkHandlerLeft) {
            __register_atfork(atForkOrExit, nullptr, nullptr, nullptr);
        }
        if constexpr (defect == Defect::ExitHandlerLeft) {
            __cxa_atexit(reinterpret_cast<void (*)(void*)>(reinterpret_cast<void*>(atForkOrExit)), nullptr, nullptr);
        }
#endif
        if constexpr (defect == Defect::SlowToLoad) {
            std::this_thread::sleep_for(std::chrono::milliseconds(4000));
        }
        if constexpr (defect == Defect::CrashesWhenLoaded) {
            volatile int* volatile nowhere = nullptr;
            *nowhere = 1;
        }
        if constexpr (defect == Defect::CallsNullAtLoad) {
            void (*volatile nothing)() = nullptr;
            nothing();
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
    void* keptBlock = defect == Defect::FreesTwiceAtUnload ? std::malloc(24) : nullptr;
    ~StartUp()
    {
        if constexpr (defect == Defect::CrashesWhenUnloaded) {
            volatile int* volatile nowhere = nullptr;
            *nowhere = 1;
        }
        if constexpr (defect == Defect::LocaleAtUnload) {
            switchLocale();
        }
        if constexpr (defect == Defect::FreesTwiceAtUnload) {
            std::free(keptBlock);
            std::free(keptBlock);
        }
        giveBackAtUnload();
    }
} startUp;

}  // namespace

}  // namespace broken
