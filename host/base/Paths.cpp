#include "Paths.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "Wine.h"

namespace mphost {

std::filesystem::path filePath(const std::string& utf8)
{
    return std::filesystem::u8path(utf8);
}

std::string absolutePath(const std::string& utf8)
{
    // With an error code, absolute() reports failure here instead of throwing. Normalising works
    // on the text alone, so "a/../b" loses "a/.." without a look at the disk.
    std::error_code error;
    const std::filesystem::path full = std::filesystem::absolute(filePath(utf8), error);
    return error ? utf8 : full.lexically_normal().u8string();
}

#if defined(_WIN32)
std::wstring wideText(const std::string& utf8)
{
    // The first call only measures. The size is passed explicitly, so no terminator is counted or
    // written.
    const int length = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), length);
    return wide;
}

std::string utf8Text(const std::wstring& wide)
{
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), utf8.data(), length, nullptr, nullptr);
    return utf8;
}
#endif

std::string executablePath()
{
    std::string self;
#if defined(_WIN32)
    wchar_t buffer[32768] = {};
    const DWORD length = GetModuleFileNameW(nullptr, buffer, 32768);
    self = utf8Text(std::wstring(buffer, length));
#else
    char buffer[4096] = {};
    const ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    // readlink writes no terminator and answers -1 on failure, which leaves the path empty.
    if (length > 0) {
        self.assign(buffer, static_cast<size_t>(length));
    }
#endif
    return self;
}

std::string commandOfThisProgram(const std::string& invokedAs)
{
#if defined(_WIN32)
    // Under Wine a Windows path cannot be pasted into the Unix shell that
    // started the program; Wine's kernel32 says where the file is there.
    using UnixFileName = char*(__cdecl*)(const wchar_t*);
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    const auto unixFileName =
        kernel != nullptr
            ? reinterpret_cast<UnixFileName>(reinterpret_cast<void*>(GetProcAddress(kernel, "wine_get_unix_file_name")))
            : nullptr;
    if (underWine() && unixFileName != nullptr) {
        char* unixPath = unixFileName(wideText(executablePath()).c_str());
        if (unixPath != nullptr) {
            const std::string command = std::string("wine ") + unixPath;
            HeapFree(GetProcessHeap(), 0, unixPath);
            return command;
        }
    }
#endif
    return invokedAs;
}

std::string caseBlindName(std::string name)
{
    for (char& c : name) {
        // Bytes of multi-byte UTF-8 characters lie outside A to Z and stay as they are, whatever
        // the locale.
        c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return name;
}

std::string fileNameOf(const std::string& path)
{
    const size_t slash = path.find_last_of("\\/");
    // For "lib/a.dll" the slash is at 3, so the name starts at 4; a path ending in a slash gives
    // an empty name.
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string besideExecutable(const std::string& fileName)
{
    const std::string self = executablePath();
    const size_t slash = self.find_last_of("\\/");
    // Also taken when the executable's path is empty; the bare name is then relative to the
    // working folder.
    if (slash == std::string::npos) {
        return fileName;
    }
    return self.substr(0, slash + 1) + fileName;
}

}  // namespace mphost
