// Checks a module library the way plug-in validators check theirs: every
// check by name with pass or fail, then a closing count. The checks run in a
// child process, so that a library that crashes or hangs fails the check it
// was in and the run goes on.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "PinDescription.h"

namespace mphost {

struct ValidateOptions {
    std::string libraryPath;
    std::string descriptionPath;
    LibraryDescription description;
    uint32_t seed = 1;
    int rounds = 2000;        // host calls per module in the random storm and the conformance check
    int loadCycles = 50;      // load, use and unload the library this often
    int timeoutSeconds = 10;  // the longest a host call may take
    std::string reproducerFolder = "mphost-reproducers";
    std::string reportPath;  // JSON report, when not empty
};

// Prints every check and "N passed, N failed"; answers the number failed.
int validateLibrary(const ValidateOptions& options, std::ostream& out);

// In the child process: runs the checks from `firstCheck` on, one protocol
// line a step on out, with the note file armed for crashes and hangs.
void validateInChild(const ValidateOptions& options, size_t firstCheck, const std::string& notePath, std::ostream& out);

// The arguments that start a child that plays `script` under isolation.
std::vector<std::string> playChildArguments(const std::string& script, const std::string& libraryPath,
                                            const std::string& descriptionPath, int timeoutSeconds,
                                            const std::string& notePath);

// Writes a session script for a failed check, with a header saying what
// failed and how to replay it; answers its path ("" when it could not be
// written).
std::string writeReproducer(const ValidateOptions& options, const std::string& checkName, const std::string& failure,
                            const std::vector<std::string>& lines);

}  // namespace mphost
