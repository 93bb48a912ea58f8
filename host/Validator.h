// Checks a module library the way plug-in validators check theirs: every
// check by name with pass or fail, then a closing count.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "PinDescription.h"

namespace mphost {

struct ValidateOptions {
    std::string libraryPath;
    LibraryDescription description;
    uint32_t seed = 1;
    int rounds = 2000;    // host calls per module in the random storm
    int loadCycles = 50;  // load, use and unload the library this often
};

// Prints every check and "N passed, N failed"; answers the number failed.
int validateLibrary(const ValidateOptions& options, std::ostream& out);

}  // namespace mphost
