// mphost validate: checks module libraries the way plug-in validators check
// theirs. Every check is a row of the table in checks/ with a stable id; each
// runs in a child process, so that a library that crashes, exits or hangs
// ends the check it was in and the run goes on; each gets exactly one
// result, then a closing count.
#pragma once

#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "PinDescription.h"
#include "checks/Check.h"

namespace mphost {

struct ValidateOptions {
    std::vector<std::string> libraries;
    std::string descriptionPath;  // with one library only; else NAME.pins.json beside each
    uint32_t seed = 1;
    int rounds = 2000;        // host calls per module in the random storm and the conformance check
    int loadCycles = 50;      // load, use and unload the library this often
    int timeoutSeconds = 10;  // the longest a host call may take
    std::string reproducerFolder = "mphost-reproducers";
    std::string reportPath;         // JSON report, when not empty
    std::vector<std::string> only;  // glob patterns on id or id[module]
    std::vector<std::string> skip;
    bool inProcess = false;  // run the checks in mphost itself, for a debugger
};

// A command line that cannot be carried out (exit code 2).
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One library of a run, with its description.
struct LibraryUnderTest {
    std::string libraryPath;
    std::string descriptionPath;
    LibraryDescription description;
    std::string reproducerFolder;
};

// One check as it runs on one library: a row, and its module for a module
// check. Its identity ("module.storm[My OLK TxMemory]") seeds its random
// calls and names its reproducer.
struct PlannedCheck {
    const CheckRow* row = nullptr;
    const ModuleInfo* module = nullptr;
    std::string identity;
};

// The checks of the table that the patterns keep, in the order they run.
std::vector<PlannedCheck> planChecks(const LibraryDescription& description, const std::vector<std::string>& only,
                                     const std::vector<std::string>& skip);

// "*" for any run of characters, "?" for one; the rest as it is.
bool globMatches(const std::string& pattern, const std::string& text);

// Prints every check of the table: id, scope, description; or as JSON.
void listChecks(std::ostream& out, bool json);

// Validates every library, prints each result, a verdict per library when
// there are several, and "N passed, N failed"; answers the number failed.
// Throws UsageError for patterns that match no check.
int validateLibraries(const ValidateOptions& options, std::ostream& out);

// In a child process: runs the checks from `firstCheck` on, reporting on the
// channel the parent named.
void validateInChild(const ValidateOptions& options, size_t firstCheck, const std::string& channel,
                     const std::string& record);

// The arguments that start a child that plays `script` under isolation.
std::vector<std::string> playChildArguments(const std::string& script, const std::string& libraryPath,
                                            const std::string& descriptionPath, int timeoutSeconds);

}  // namespace mphost
