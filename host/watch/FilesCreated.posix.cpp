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

template <typename Open>
int opened(Open real, const char* function, const char* path, int flags, mode_t mode)
{
    const bool wasThere = (flags & O_CREAT) == 0 || exists(path);
    const int descriptor = real(path, flags, mode);
    if (descriptor >= 0 && !wasThere) {
        mphost::watch::fileCreated(path, function);
    }
    return descriptor;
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
    return opened([](const char* p, int f, mode_t m) { return real(p, f, m); }, "open", path, flags, mode);
}

int open64(const char* path, int flags, ...)
{
    static const auto real = nextDefinition<int (*)(const char*, int, ...)>("open64");
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeOf(flags, arguments);
    va_end(arguments);
    return opened([](const char* p, int f, mode_t m) { return real(p, f, m); }, "open64", path, flags, mode);
}

int creat(const char* path, mode_t mode)
{
    static const auto real = nextDefinition<int (*)(const char*, mode_t)>("creat");
    const bool wasThere = exists(path);
    const int descriptor = real(path, mode);
    if (descriptor >= 0 && !wasThere) {
        mphost::watch::fileCreated(path, "creat");
    }
    return descriptor;
}

FILE* fopen(const char* path, const char* mode)
{
    static const auto real = nextDefinition<FILE* (*)(const char*, const char*)>("fopen");
    const bool wasThere = !creates(mode) || exists(path);
    FILE* file = real(path, mode);
    if (file != nullptr && !wasThere) {
        mphost::watch::fileCreated(path, "fopen");
    }
    return file;
}

FILE* fopen64(const char* path, const char* mode)
{
    static const auto real = nextDefinition<FILE* (*)(const char*, const char*)>("fopen64");
    const bool wasThere = !creates(mode) || exists(path);
    FILE* file = real(path, mode);
    if (file != nullptr && !wasThere) {
        mphost::watch::fileCreated(path, "fopen64");
    }
    return file;
}

}  // extern "C"
