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
#endif
}

// At every creation; the first one also changes what is changed once.
void takeFromSystemOnCreate()
{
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
