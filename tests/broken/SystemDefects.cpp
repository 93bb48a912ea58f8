// The broken library's defects in what it takes from the system: settings
// of the process it changes, objects it makes and keeps, files it leaves.
// The Windows ones take their functions with GetProcAddress from DLLs they
// load by name, as libraries that avoid a load-time dependency do.
#include "BrokenLibrary.h"

#if defined(_WIN32)
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/resource.h>
#endif

namespace broken {

namespace {

#if defined(_WIN32)
extern "C" IMAGE_DOS_HEADER __ImageBase;  // NOLINT(bugprone-reserved-identifier)

// `name` of `dll`, loaded once and kept, as such a library does.
template <typename Function>
Function systemFunction(const char* dll, const char* name)
{
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(LoadLibraryA(dll), name)));
}

[[maybe_unused]] LRESULT CALLBACK brokenWindowProcedure(HWND window, UINT message, WPARAM w, LPARAM l)
{
    return DefWindowProcW(window, message, w, l);
}

[[maybe_unused]] BOOL WINAPI consoleHandler(DWORD)
{
    return FALSE;
}

[[maybe_unused]] LONG WINAPI vectoredHandler(EXCEPTION_POINTERS*)
{
    return EXCEPTION_CONTINUE_SEARCH;
}

[[maybe_unused]] void __cdecl parameterHandler(const wchar_t*, const wchar_t*, const wchar_t*, unsigned, uintptr_t)
{}

// What BalancedHabits takes at load and gives back at unload.
[[maybe_unused]] DWORD balancedSlot = TLS_OUT_OF_INDEXES;
[[maybe_unused]] void* balancedHandler = nullptr;
#else
[[maybe_unused]] pthread_key_t balancedKey;
#endif

// The lock file LockFileAtLoad makes, in the temporary folder.
[[maybe_unused]] std::string lockFilePath()
{
#if defined(_WIN32)
    char folder[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, folder);
    return std::string(folder) + "OlkBroken.lock";
#else
    const char* folder = std::getenv("TMPDIR");
    return std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") + "/OlkBroken.lock";
#endif
}

}  // namespace

// Whether LockFileAtLoad found its lock file there when it loaded.
bool lockedOut = false;

void takeFromSystemAtLoad()
{
    if constexpr (defect == Defect::FileMaskAtLoad) {
#if defined(_WIN32)
        _umask(_S_IWRITE);  // 0 is the default there
#else
        umask(0);
#endif
    }
    if constexpr (defect == Defect::LockFileAtLoad) {
        const std::string path = lockFilePath();
        if (FILE* found = std::fopen(path.c_str(), "rb")) {
            std::fclose(found);
            lockedOut = true;
        } else if (FILE* made = std::fopen(path.c_str(), "wb")) {
            std::fclose(made);
        }
    }
    if constexpr (defect == Defect::FileAtFixedPath) {
        // A lock file written, and a log appended to, each read back; under
        // Windows the log through the system's CreateFileW.
        for (const auto& [name, mode] : {std::pair{"OlkBrokenFixed.lock", "w"}, std::pair{"OlkBrokenFixed.log", "a"}}) {
            if (const char* folder = std::getenv("MP_EXPECT_RUN")) {
                const std::string path = std::string(folder) + "/" + name;
                std::remove(path.c_str());
#if defined(_WIN32)
                if (mode[0] == 'a') {
                    const std::wstring wide(path.begin(), path.end());
                    const HANDLE log = CreateFileW(wide.c_str(), FILE_APPEND_DATA, 0, nullptr, OPEN_ALWAYS,
                                                   FILE_ATTRIBUTE_NORMAL, nullptr);
                    if (log != INVALID_HANDLE_VALUE) {
                        CloseHandle(log);
                    }
                    continue;
                }
#endif
                if (FILE* made = std::fopen(path.c_str(), mode)) {
                    std::fclose(made);
                }
                // Read back: a file opened that was there is not one made.
                if (FILE* read = std::fopen(path.c_str(), "r")) {
                    std::fclose(read);
                }
            }
        }
    }
#if defined(_WIN32)
    if constexpr (defect == Defect::WindowClassAtLoad) {
        using Register = ATOM(WINAPI*)(const WNDCLASSW*);
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = brokenWindowProcedure;
        windowClass.hInstance = reinterpret_cast<HINSTANCE>(&__ImageBase);
        windowClass.lpszClassName = L"OlkBrokenWindow";
        systemFunction<Register>("user32.dll", "RegisterClassW")(&windowClass);
    }
    if constexpr (defect == Defect::TimerPeriodAtLoad) {
        systemFunction<UINT(WINAPI*)(UINT)>("winmm.dll", "timeBeginPeriod")(1);
    }
    if constexpr (defect == Defect::ConsoleHandlerAtLoad || defect == Defect::BalancedHabits) {
        systemFunction<BOOL(WINAPI*)(PHANDLER_ROUTINE, BOOL)>("kernel32.dll", "SetConsoleCtrlHandler")(consoleHandler,
                                                                                                       TRUE);
    }
    if constexpr (defect == Defect::VectoredHandlerAtLoad || defect == Defect::BalancedHabits) {
        balancedHandler = systemFunction<void*(WINAPI*)(ULONG, PVECTORED_EXCEPTION_HANDLER)>(
            "kernel32.dll", "AddVectoredExceptionHandler")(0, vectoredHandler);
    }
    if constexpr (defect == Defect::ParameterHandlerAtLoad) {
        using Handler = void(__cdecl*)(const wchar_t*, const wchar_t*, const wchar_t*, unsigned, uintptr_t);
        systemFunction<Handler(__cdecl*)(Handler)>("ucrtbase.dll", "_set_invalid_parameter_handler")(parameterHandler);
    }
    if constexpr (defect == Defect::BalancedHabits) {
        // Names registered for the process's life, and stock objects, which
        // are never given back.
        systemFunction<UINT(WINAPI*)(LPCWSTR)>("user32.dll", "RegisterWindowMessageW")(L"OlkBrokenBalanced");
        systemFunction<UINT(WINAPI*)(LPCWSTR)>("user32.dll", "RegisterClipboardFormatW")(L"OlkBrokenBalanced");
        systemFunction<HGDIOBJ(WINAPI*)(int)>("gdi32.dll", "GetStockObject")(BLACK_BRUSH);
        balancedSlot = systemFunction<DWORD(WINAPI*)()>("kernel32.dll", "TlsAlloc")();
    }
#else
    if constexpr (defect == Defect::BalancedHabits) {
        pthread_key_create(&balancedKey, nullptr);
    }
#endif
}

void giveBackAtUnload()
{
    if constexpr (defect == Defect::BalancedHabits) {
#if defined(_WIN32)
        systemFunction<BOOL(WINAPI*)(PHANDLER_ROUTINE, BOOL)>("kernel32.dll", "SetConsoleCtrlHandler")(consoleHandler,
                                                                                                       FALSE);
        systemFunction<ULONG(WINAPI*)(void*)>("kernel32.dll", "RemoveVectoredExceptionHandler")(balancedHandler);
        systemFunction<BOOL(WINAPI*)(DWORD)>("kernel32.dll", "TlsFree")(balancedSlot);
#else
        pthread_key_delete(balancedKey);
#endif
    }
}

// At every creation; the first one also changes what is changed once.
void takeFromSystemOnCreate()
{
    if constexpr (defect == Defect::BalancedHabits) {
        // A setting of the host's thread changed and put back within the call.
#if defined(_WIN32)
        const int priority = GetThreadPriority(GetCurrentThread());
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL);
        SetThreadPriority(GetCurrentThread(), priority);
#else
        char name[17] = {};
        prctl(PR_GET_NAME, name);
        prctl(PR_SET_NAME, "olk-balanced");
        prctl(PR_SET_NAME, name);
#endif
    }
#if defined(_WIN32)
    if constexpr (defect == Defect::BrushPerObject) {
        systemFunction<HBRUSH(WINAPI*)(COLORREF)>("gdi32.dll", "CreateSolidBrush")(RGB(1, 2, 3));
    }
    if constexpr (defect == Defect::UsesScreenDc) {
        HDC screen = systemFunction<HDC(WINAPI*)(HWND)>("user32.dll", "GetDC")(nullptr);
        systemFunction<int(WINAPI*)(HWND, HDC)>("user32.dll", "ReleaseDC")(nullptr, screen);
    }
    if constexpr (defect == Defect::ComOnCreate) {
        systemFunction<HRESULT(WINAPI*)(void*, DWORD)>("ole32.dll", "CoInitializeEx")(nullptr, COINIT_MULTITHREADED);
    }
#endif
    static bool changed = false;
    if (changed) {
        return;
    }
    changed = true;
#if !defined(_WIN32)
    if constexpr (defect == Defect::TimerSlackOnCreate) {
        prctl(PR_SET_TIMERSLACK, 1, 0, 0, 0);
    }
    if constexpr (defect == Defect::NullOutputOnCreate) {
        const int nothing = open("/dev/null", O_WRONLY);
        dup2(nothing, 1);
        close(nothing);
    }
    if constexpr (defect == Defect::FewerFilesOnCreate) {
        rlimit files{};
        getrlimit(RLIMIT_NOFILE, &files);
        files.rlim_cur = 64;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    if constexpr (defect == Defect::SignalStackOnCreate) {
        static char stack[64 * 1024];
        stack_t own{};
        own.ss_sp = stack;
        own.ss_size = sizeof(stack);
        sigaltstack(&own, nullptr);
    }
#endif
}

}  // namespace broken
