// What a run of mphost validate is told on its command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "../child/ChildTask.h"

namespace mphost {

struct ValidateOptions {
    std::vector<std::string> libraries;
    std::string descriptionPath;  // with one library only; else NAME.pins.json beside each
    uint32_t seed = 1;
    int rounds = 2000;    // host calls per module in the random storm and the conformance check
    int loadCycles = 50;  // load, use and unload the library this often
    int timeoutSeconds = defaultCallTimeoutSeconds;  // the longest a host call may take
    std::string reproducerFolder = "mphost-reproducers";
    std::string reportPath;         // JSON report, when not empty
    std::string junitPath;          // JUnit XML report, when not empty
    std::vector<std::string> only;  // glob patterns on id or id[module]
    std::vector<std::string> skip;
    bool inProcess = false;  // run the checks in mphost itself, for a debugger
    int jobs = 0;            // children side by side; 0 for the default of this machine
    // The program as the user called it, for the lines that say what to run.
    std::string programName = "mphost";
};

}  // namespace mphost
