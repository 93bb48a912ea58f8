// The run as JUnit XML, which CI servers read: a test suite per library, a
// test case per result, named as the run prints it.
#pragma once

#include <string>
#include <vector>

#include "CheckPlan.h"
#include "CheckRunner.h"

namespace mphost {

// One library's results, in the order they came.
struct LibraryResults {
    const LibraryUnderTest* library = nullptr;
    std::vector<CheckResult> results;
};

// The document: fail, crash and timeout as a failure with the status and
// message, skip as skipped with the reason (a check not run, mphost
// interrupted first, as skipped of the type "not-run"), warnings and the
// reproducer in the case's output. What XML 1.0 cannot hold (control
// characters, bytes that are not UTF-8) is written out in words, never as
// itself. `interrupted` is what interrupted the run, "" when nothing did,
// each suite's property "interrupted" when something did.
std::string junitReport(const std::vector<LibraryResults>& libraries, uint32_t seed, const std::string& interrupted);

// Text made fit for XML 1.0, escaped for an attribute or element content.
std::string xmlText(const std::string& text);

}  // namespace mphost
