// The checks a run makes on one library: the rows of the table, each module
// check once for each module of the description, kept or left out by the
// command line's patterns.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "../format/PinDescription.h"
#include "checks/Check.h"

namespace mphost {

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

// The arguments of a child process of mphost that runs a library's checks
// from `first` on, the modules of the checks at closedBy closed.
std::vector<std::string> validateChildArguments(const ValidateOptions& options, const LibraryUnderTest& library,
                                                size_t first, const std::vector<size_t>& closedBy);

}  // namespace mphost
