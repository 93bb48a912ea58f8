// The functions that create files under Windows: the library's import
// slots for kernel32's CreateFileA, CreateFileW and CreateFile2, and for
// its C runtime's fopen, _wfopen, _open and _wopen, point at these hooks in
// the ledger's walk, and so does the address GetProcAddress hands out. A
// call that creates a file that was not there tells FilesCreated.cpp.
#include <fcntl.h>
#include <windows.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

#include "../base/Paths.h"
#include "FilesCreated.h"
#include "ImportSlots.h"

namespace mphost::watch {

namespace {

bool exists(const wchar_t* path)
{
    // Asks for attributes rather than opening the path, so a folder counts as existing too.
    return path != nullptr && GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES;
}

std::wstring wideOfAnsi(const char* path)
{
    if (path == nullptr) {
        return L"";
    }
    // The length -1 makes the count include the terminating null: "abc" in a single-byte code page
    // gives 4, and the resize below cuts the string to 3. A count of 0 means the conversion
    // failed, and the result stays empty.
    const int length = MultiByteToWideChar(CP_ACP, 0, path, -1, nullptr, 0);
    std::wstring wide(length > 0 ? static_cast<size_t>(length) : 0, L'\0');
    if (length > 0) {
        MultiByteToWideChar(CP_ACP, 0, path, -1, wide.data(), length);
        wide.resize(static_cast<size_t>(length) - 1);
    }
    return wide;
}

// Opens with `open` and tells of a file it created: one that `mayCreate`
// allowed, that was not there before, and is there now.
template <typename Open>
auto noted(const char* function, const wchar_t* path, bool mayCreate, Open open) -> decltype(open())
{
    // Has to be asked before the call runs, because afterwards a new file and an old one look the
    // same. A call that may not create, or has a null path, counts as "was there", which skips the
    // second check as well.
    const bool wasThere = !mayCreate || path == nullptr || exists(path);
    const auto opened = open();
    // Looks for the file instead of judging the result, since the hooks return a HANDLE, a FILE*
    // or a descriptor, each with its own failure value.
    if (!wasThere && exists(path)) {
        const DWORD error = GetLastError();
        fileCreated(utf8Text(path).c_str(), function);
        // Reporting makes calls that can change the thread's last error, so the value read before
        // it is put back for the library.
        SetLastError(error);
    }
    return opened;
}

bool createsByDisposition(DWORD disposition)
{
    // The remaining dispositions, OPEN_EXISTING and TRUNCATE_EXISTING, fail when the file is
    // missing, so they can't create one.
    return disposition == CREATE_NEW || disposition == CREATE_ALWAYS || disposition == OPEN_ALWAYS;
}

// Whether a C runtime's mode or flags may create the file.
bool createsByMode(const char* mode)
{
    // Modes starting with 'r' need an existing file, "r+" included; "w", "a" and forms such as
    // "wb" or "a+" create a missing one.
    return mode != nullptr && (std::strchr(mode, 'w') != nullptr || std::strchr(mode, 'a') != nullptr);
}
bool createsByMode(const wchar_t* mode)
{
    return mode != nullptr && (std::wcschr(mode, L'w') != nullptr || std::wcschr(mode, L'a') != nullptr);
}

using CreateFile2Function = HANDLE(WINAPI*)(LPCWSTR, DWORD, DWORD, DWORD, void*);
using OpenFunction = int(__cdecl*)(const char*, int, ...);
using WideOpenFunction = int(__cdecl*)(const wchar_t*, int, ...);
using FopenFunction = FILE*(__cdecl*)(const char*, const char*);
using WideFopenFunction = FILE*(__cdecl*)(const wchar_t*, const wchar_t*);

// The functions the hooks pass calls on to. Each hook loads its pointer and calls through it
// without a null check, so the pointer must be set before a library can reach that hook.
std::atomic<decltype(&CreateFileA)> realCreateFileA{nullptr};
std::atomic<decltype(&CreateFileW)> realCreateFileW{nullptr};
std::atomic<CreateFile2Function> realCreateFile2{nullptr};
std::atomic<FopenFunction> realFopen{nullptr};
std::atomic<WideFopenFunction> realWideFopen{nullptr};
std::atomic<OpenFunction> realOpen{nullptr};
std::atomic<WideOpenFunction> realWideOpen{nullptr};

HANDLE WINAPI watched_CreateFileA(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                  DWORD disposition, DWORD flags, HANDLE model)
{
    // The wide copy serves only the existence checks and the report; the real function still gets
    // the caller's own bytes. A null path is handed to noted as null, not as the empty string
    // wideOfAnsi makes of it.
    const std::wstring wide = wideOfAnsi(path);
    return noted("CreateFileA", path != nullptr ? wide.c_str() : nullptr, createsByDisposition(disposition),
                 [&] { return realCreateFileA.load()(path, access, share, security, disposition, flags, model); });
}

HANDLE WINAPI watched_CreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                  DWORD disposition, DWORD flags, HANDLE model)
{
    return noted("CreateFileW", path, createsByDisposition(disposition),
                 [&] { return realCreateFileW.load()(path, access, share, security, disposition, flags, model); });
}

HANDLE WINAPI watched_CreateFile2(LPCWSTR path, DWORD access, DWORD share, DWORD disposition, void* parameters)
{
    return noted("CreateFile2", path, createsByDisposition(disposition),
                 [&] { return realCreateFile2.load()(path, access, share, disposition, parameters); });
}

FILE* __cdecl watched_fopen(const char* path, const char* mode)
{
    const std::wstring wide = wideOfAnsi(path);
    return noted("fopen", path != nullptr ? wide.c_str() : nullptr, createsByMode(mode),
                 [&] { return realFopen.load()(path, mode); });
}

FILE* __cdecl watched__wfopen(const wchar_t* path, const wchar_t* mode)
{
    return noted("_wfopen", path, createsByMode(mode), [&] { return realWideFopen.load()(path, mode); });
}

int __cdecl watched__open(const char* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    // The third argument is read only with _O_CREAT, because callers may leave it out otherwise
    // and reading an argument that was not passed is undefined. Without the flag the real function
    // is given 0, which it ignores.
    const int mode = (flags & _O_CREAT) != 0 ? va_arg(arguments, int) : 0;
    va_end(arguments);
    const std::wstring wide = wideOfAnsi(path);
    return noted("_open", path != nullptr ? wide.c_str() : nullptr, (flags & _O_CREAT) != 0,
                 [&] { return realOpen.load()(path, flags, mode); });
}

int __cdecl watched__wopen(const wchar_t* path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const int mode = (flags & _O_CREAT) != 0 ? va_arg(arguments, int) : 0;
    va_end(arguments);
    return noted("_wopen", path, (flags & _O_CREAT) != 0, [&] { return realWideOpen.load()(path, flags, mode); });
}

}  // namespace

// Picks the hook for one function of one DLL, or answers null when the function is not among those
// watched here. `function` must be a real name, not null, once the DLL matches, as it goes
// straight to strcmp.
void* fileHookFor(const std::string& dll, const char* function, void* system)
{
// Returns from fileHookFor itself on a match. The one name serves as the text compared and as the
// end of the hook's name, so _wfopen leads to watched__wfopen with its two underscores; a hook
// named otherwise would not compile here.
#define MP_FILE_HOOK(name, real)                                                                                       \
    if (std::strcmp(function, #name) == 0) {                                                                           \
        return hookOf(real, &watched_##name, system);                                                                  \
    }
    if (sameDll(dll, "kernel32.dll")) {
        MP_FILE_HOOK(CreateFileA, realCreateFileA)
        MP_FILE_HOOK(CreateFileW, realCreateFileW)
        MP_FILE_HOOK(CreateFile2, realCreateFile2)
    }
    // The C runtime's functions are matched under any DLL that isCRuntime accepts, and all of
    // those share one real pointer per function.
    if (isCRuntime(dll)) {
        MP_FILE_HOOK(fopen, realFopen)
        MP_FILE_HOOK(_wfopen, realWideFopen)
        MP_FILE_HOOK(_open, realOpen)
        MP_FILE_HOOK(_wopen, realWideOpen)
    }
#undef MP_FILE_HOOK
    return nullptr;
}

}  // namespace mphost::watch
