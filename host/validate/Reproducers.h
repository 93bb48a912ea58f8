// The reproducers of failed checks: session scripts that `mphost play`
// replays to the same failure. mphost's parent process writes them all.
#pragma once

#include <string>
#include <vector>

#include "../child/Isolation.h"
#include "CheckPlan.h"
#include "ValidateOptions.h"

namespace mphost {

// The whole reproducer of a failure while the library loads or unloads:
// play loads it before the first call and unloads it after the last.
constexpr const char* loadFailureLine = "# the failure comes while the library loads or unloads, around the calls";

// Writes the script of a failed check into the library's reproducer folder,
// with a header saying what failed and how to replay it. Answers its path,
// or throws std::runtime_error saying why it could not be written.
std::string writeReproducer(const ValidateOptions& options, const LibraryUnderTest& library,
                            const std::string& identity, const std::string& failure,
                            const std::vector<std::string>& lines);

// The recorded session lines of a child that died, shrunk by replaying
// candidates in children of their own (from a scratch script in the
// temporary folder, removed after) until they no longer die the same way,
// within a budget of trials and time; answers the lines kept.
std::vector<std::string> shrinkDeath(const ValidateOptions& options, const LibraryUnderTest& library,
                                     const std::string& failure, const std::vector<std::string>& recorded);

}  // namespace mphost
