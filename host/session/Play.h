// mphost play: a session script played in a child process, its transcript
// sent on the private channel and printed as it comes, what the library
// printed shown apart after it, a crash or hang reported like any failure.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace mphost {

struct PlayOptions {
    std::string scriptPath;  // as given: messages name it so
    std::string scriptFile;  // the file read, where a child gives it in full; scriptPath where ""
    std::string libraryPath;
    std::string descriptionPath;
    int timeoutSeconds = 10;
    bool headings = false;  // the script's whole-line comments before the calls they describe
};

// The arguments of a child process of mphost that plays `script`.
std::vector<std::string> playChildArguments(const std::string& script, const std::string& libraryPath,
                                            const std::string& descriptionPath, int timeoutSeconds,
                                            bool headings = false);

// In mphost: answers the exit code (0 every expectation met, 1 not).
int playInChild(const PlayOptions& options, std::ostream& out);

// In the child: plays the script with the watchdog at watchdogMilliseconds.
int playAsChild(const PlayOptions& options, const std::string& channel, const std::string& record,
                int watchdogMilliseconds);

}  // namespace mphost
