// What a run of validate says, each way it says it: a reporter over the
// stream of results, library by library. The terminal prints each result as
// it comes and the closing lines; the JSON report and JUnit collect the run
// and write their file at its end.
#pragma once

#include <cstdint>
#include <memory>
#include <ostream>
#include <vector>

#include "CheckRunner.h"
#include "ValidateOptions.h"

namespace mphost {

// The run as it closes.
struct RunEnd {
    ResultTally total;
    int64_t milliseconds = 0;
    std::string interrupted;  // what interrupted the run ("SIGINT (Ctrl+C)"), "" when nothing did
};

class Reporter {
public:
    virtual ~Reporter() = default;
    virtual void beginLibrary(const LibraryUnderTest& library) = 0;
    virtual void result(const CheckResult& result) = 0;
    virtual void endLibrary(const ResultTally& tally) = 0;
    virtual void endRun(const RunEnd& end) = 0;
};

// The reporters the options ask for: the terminal's on `out` always, the
// JSON report and JUnit where they name a file.
std::vector<std::unique_ptr<Reporter>> reportersFor(const ValidateOptions& options, std::ostream& out);

}  // namespace mphost
