// Running the planned checks of one library: in a child process that reports
// on its channel (the parent keeps the results, the deadlines and the
// reproducers), or in mphost itself for a debugger.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../calls/CallObserver.h"
#include "../child/ChildGuard.h"
#include "CheckPlan.h"
#include "CheckPool.h"
#include "CheckResult.h"
#include "ValidateOptions.h"

namespace mphost {

// Where a runner reports. finish() comes after the check released all it
// made; end() after the library is unloaded, with the index of the check a
// new process starts at (the plan's size when all have run).
class ResultSink {
public:
    virtual void begin(size_t index) = 0;
    virtual void finish(size_t index, const CheckContext& context) = 0;
    virtual void end(size_t next) = 0;
    // Whether a check that leaves the process spent (its memory taken) can
    // have the checks after it run in a new process.
    virtual bool startsAfresh() const { return false; }

protected:
    ~ResultSink() = default;
};

// Why the checks after a library that cannot be used are skipped, by how
// far it got: not loaded, no entry, or an entry that hands out no factory.
const char* unusableLibraryReason(LoadError::Stage stage);
// Whether a result is one of those skips: the terminal tells them in one
// line, the reports each under its own name.
bool skippedAsUnusable(const CheckResult& result);

// The seed of one check: the same seed and identity give the same calls on
// every platform.
uint32_t checkSeed(uint32_t seed, const std::string& identity);

// Whether a check that ended with this status closes its module: its later
// checks are skipped with the reason its row gives.
bool closesModule(const PlannedCheck& check, Status status);

// Bytes from a child (which the library may have filled with anything)
// made into one printable line, cut to a length.
std::string oneLine(const std::string& text, size_t limit = 2000);
// Writes the reproducer of a final result's script, where it has one, or
// says on the result why it could not.
void keepScript(const ValidateOptions& options, const LibraryUnderTest& library, CheckResult& result);

// Runs plan[first...] on the library, the recorder (if any) told of every
// call; the modules of the checks at closedBy are closed already.
void runChecks(const ValidateOptions& options, const LibraryUnderTest& library, const std::vector<PlannedCheck>& plan,
               size_t first, size_t last, const std::vector<size_t>& closedBy, CallRecorder* recorder,
               ResultSink& sink);

using ResultHandler = std::function<void(CheckResult& result)>;

// Runs the plan's units in child processes, up to --jobs side by side (each
// unit's children one after another as they die), and hands every final
// result to `take` in the plan's order.
// The children side by side: --jobs, or where it does not say, one per
// processor.
unsigned jobsOf(const ValidateOptions& options);

// Its units run as tasks of `pool` of the given order (the library's place
// in the run).
void superviseChecks(const ValidateOptions& options, const LibraryUnderTest& library,
                     const std::vector<PlannedCheck>& plan, CheckPool& pool, size_t order, const ResultHandler& take);

// The checks of a run's libraries supervised at once in one pool of --jobs
// workers: while the last units of one library run, the next one's begin.
// Each library's results come to its reporter in the libraries' order.
class SupervisedLibraries {
public:
    SupervisedLibraries(const ValidateOptions& options, const std::vector<LibraryUnderTest>& libraries,
                        const std::vector<std::vector<PlannedCheck>>& plans);
    ~SupervisedLibraries();
    SupervisedLibraries(const SupervisedLibraries&) = delete;
    SupervisedLibraries& operator=(const SupervisedLibraries&) = delete;

    // Hands library `index`'s results to `take` in its plan's order as they
    // come, and returns when the last has; rethrows what stopped its
    // supervision. Called for each library in turn, from the first.
    void takeResults(size_t index, const ResultHandler& take);

private:
    struct Stream;
    void start(size_t index);

    const ValidateOptions& options;
    const std::vector<LibraryUnderTest>& libraries;
    const std::vector<std::vector<PlannedCheck>>& plans;
    std::unique_ptr<CheckPool> pool;
    std::vector<std::unique_ptr<Stream>> streams;
};

// In a child process: runs the checks its task names, reporting on the
// channel of its link.
void validateAsChild(const nlohmann::json& task, ChildLink& link);
// Runs the plan in this process, watchdog off.
void runChecksInProcess(const ValidateOptions& options, const LibraryUnderTest& library,
                        const std::vector<PlannedCheck>& plan, const ResultHandler& take);

}  // namespace mphost
