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

// A run of the plan's checks that one child makes, one after another, each
// seeing the state the ones before it left: [first, last). The plan fixes
// them, whatever the number of children side by side. The checks that
// measure times run beside others too: what they warn of (a median over
// 10 ms, one call in a hundred over 10 ms) no neighbour makes of calls
// that take microseconds, and a slow library's calls stay slow.
struct CheckUnit {
    size_t first = 0;
    size_t last = 0;
    int cost = 0;  // what its checks take natively, in milliseconds, to schedule the costly first
};

// The plan's units. The first holds the checks before the first module
// check other than the one of the modules the library knows (its loading,
// its entry and factory, the modules it knows), which every later unit
// builds on; the others cut each module's
// checks into runs of about the same cost.
std::vector<CheckUnit> checkUnits(const std::vector<PlannedCheck>& plan);

// The checks of the table that the patterns keep, in the order they run.
std::vector<PlannedCheck> planChecks(const LibraryDescription& description, const std::vector<std::string>& only,
                                     const std::vector<std::string>& skip);

// "*" for any run of characters, "?" for one; the rest as it is.
bool globMatches(const std::string& pattern, const std::string& text);

}  // namespace mphost
