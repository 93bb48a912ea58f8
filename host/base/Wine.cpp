#include "Wine.h"

#if defined(_WIN32)
#include <windows.h>

#include <cstring>
#endif

namespace mphost {

#if defined(_WIN32)

namespace {

void* ntdllFunction(const char* name)
{
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll == nullptr ? nullptr : reinterpret_cast<void*>(GetProcAddress(ntdll, name));
}

}  // namespace

bool underWine()
{
    static const bool wine = ntdllFunction("wine_get_version") != nullptr;
    return wine;
}

bool underWineOnLinux()
{
    static const bool linux = [] {
        using HostVersion = void(CDECL*)(const char** system, const char** release);
        const auto hostVersion = reinterpret_cast<HostVersion>(ntdllFunction("wine_get_host_version"));
        if (hostVersion == nullptr) {
            return false;
        }
        const char* system = nullptr;
        const char* release = nullptr;
        hostVersion(&system, &release);
        return system != nullptr && std::strcmp(system, "Linux") == 0;
    }();
    return linux;
}

#else

bool underWine()
{
    return false;
}

bool underWineOnLinux()
{
    return false;
}

#endif

}  // namespace mphost
