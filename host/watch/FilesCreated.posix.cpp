// The functions that create files, interposed in mphost's executable as
// the allocator is: a call that creates a file that was not there tells
// FilesCreated.cpp. The sanitized builds, whose runtimes interpose them
// too, leave this file out.
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <type_traits>

#include "../base/NextDefinition.h"
#include "FilesCreated.h"

namespace {

using mphost::nextDefinition;

bool exists(const char* path)
{
    struct stat file {};
    return path != nullptr && stat(path, &file) == 0;
}

// Whether fopen's mode may create the file.
bool creates(const char* mode)
{
    return mode != nullptr && (std::strchr(mode, 'w') != nullptr || std::strchr(mode, 'a') != nullptr);
}

mode_t modeOf(int flags, va_list arguments)
{
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

// Opens with `open` (answering a descriptor, or a FILE*) and tells of a file
// it created: one that `mayCreate` allowed and that was not there before.
template <typename Open>
auto noted(const char* function, const char* path, bool mayCreate, Open open) -> decltype(open())
{
    const bool wasThere = !mayCreate || exists(path);
    const auto opened = open();
    const bool succeeded = [&] {
        if constexpr (std::is_pointer_v<decltype(opened)>) {
            return opened != nullptr;
        } else {
            return opened >= 0;
        }
    }();
    if (succeeded && !wasThere) {
        mphost::watch::fileCreated(path, function);
    }
    return opened;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...)
{
    static const auto real = nextDefinition<int (*)(const char*, int, ...)>("open");
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeOf(flags, arguments);
    va_end(arguments);
    return noted("open", path, (flags & O_CREAT) != 0, [&] { return real(path, flags, mode); });
}

int open64(const char* path, int flags, ...)
{
    static const auto real = nextDefinition<int (*)(const char*, int, ...)>("open64");
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeOf(flags, arguments);
    va_end(arguments);
    return noted("open64", path, (flags & O_CREAT) != 0, [&] { return real(path, flags, mode); });
}

int creat(const char* path, mode_t mode)
{
    static const auto real = nextDefinition<int (*)(const char*, mode_t)>("creat");
    return noted("creat", path, true, [&] { return real(path, mode); });
}

FILE* fopen(const char* path, const char* mode)
{
    static const auto real = nextDefinition<FILE* (*)(const char*, const char*)>("fopen");
    return noted("fopen", path, creates(mode), [&] { return real(path, mode); });
}

FILE* fopen64(const char* path, const char* mode)
{
    static const auto real = nextDefinition<FILE* (*)(const char*, const char*)>("fopen64");
    return noted("fopen64", path, creates(mode), [&] { return real(path, mode); });
}

}  // extern "C"
