// POSIX only: for a function mphost's executable interposes, the definition
// it stands in front of (the C library's), found past the executable.
#pragma once

#include <dlfcn.h>

namespace mphost {

template <typename Function>
Function nextDefinition(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace mphost
