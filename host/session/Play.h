// mphost play: a session script played in a child process, its transcript
// sent on the private channel and printed as it comes, what the library
// printed shown apart after it, a crash or hang reported like any failure.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "../child/ChildGuard.h"
#include "../child/ChildTask.h"

namespace mphost {

struct PlayOptions {
    std::string scriptPath;  // as given: messages name it so
    std::string scriptFile;  // the file read, its full path; scriptPath where ""
    std::string libraryPath;
    std::string descriptionPath;
    int timeoutSeconds = defaultCallTimeoutSeconds;
    bool headings = false;  // the script's whole-line comments before the calls they describe
    // The child's watchdog, shorter than the timeout where a call that hangs
    // is known to hang; 0 for the timeout's.
    int watchdogMilliseconds = 0;
};

// What a child that plays the script is handed (the paths as full ones).
ChildTask playTask(const PlayOptions& options);

// In mphost: answers the exit code (0 every expectation met, 1 not).
int playInChild(const PlayOptions& options, std::ostream& out);

// In the child: plays the script its task names, its transcript sent on
// the channel of its link; answers the exit code.
int playAsChild(const nlohmann::json& task, ChildLink& link);

}  // namespace mphost
