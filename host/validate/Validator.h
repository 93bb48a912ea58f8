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

#include "CheckPlan.h"
#include "Explanations.h"
#include "ValidateOptions.h"

namespace mphost {

// Why a library named on the command line cannot be checked or played at
// all (there is no such file, a folder, not a library of this target), told
// before its description is looked for; "" when it can be.
std::string libraryFileMistake(const std::string& path);
// Why the description is not there, in words that send the user to the fix
// (`named` when --description gave it); "" when it is.
std::string missingDescriptionMistake(const std::string& descriptionPath, const std::string& libraryPath, bool named);

// Prints every check of the table: id, scope, description; or as JSON; or,
// with every check's and topic's explanation, as Markdown.
void listChecks(std::ostream& out, bool json, bool markdown = false);

// Prints the checks a run with these options would make on each library,
// `id[module]` one a line, each library's after its path and a colon.
void listPlan(const ValidateOptions& options, std::ostream& out);

// Validates every library, prints each result, a verdict per library when
// there are several, and "N passed, N failed in S s"; answers the exit code: 2 when
// a library named cannot be checked at all (a missing file, not a library
// of this target, no description: each said on `errors`, the others still
// checked), else 1 when a check failed, else 0. Throws UsageError for
// patterns that match no check.
int validateLibraries(const ValidateOptions& options, std::ostream& out, std::ostream& errors);

}  // namespace mphost
