// A check of mphost validate is a row: a stable id, a one-line description,
// its scope, and one function that runs it on a context. The rows are held
// by concern, one file each; checkTable() lists them in the order they run.
// Adding a check is one function and one row.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../../base/Random.h"
#include "../../calls/CallTimes.h"
#include "../../calls/MpTestHost.h"
#include "../../format/PinDescription.h"
#include "../../session/CallEngine.h"

namespace mphost {

struct ValidateOptions;

// Whether the times of the library's calls are judged: they are its own
// (timing::waitsKnown), so that a busy machine is not taken for a slow
// library. Where they are not, they are the report's measurements only.
bool timesJudged();
// What the times of the library's calls are, in the warnings that judge
// them: " of its own time (the waits for a processor left out)".
extern const char* const ownTimeWords;

// Loading a library longer than this is a warning: hosts load many at once.
constexpr double slowLoadSeconds = 1.0;
// "loading the library took 2.0 s of its own time ... (more than 1 s)", or
// "" when it is quick or times are not judged.
std::string slowLoad(double seconds);

// A single library call longer than this is a warning on the check it is
// made in: a host's screen stops for as long.
constexpr double slowCallSeconds = 1.0;
// Time that adds up, a warning on the check too: a kind of call of at least
// stutteringCalls calls whose slowest one in a hundred is over
// stutteringSeconds (a screen that stutters), or whose calls take over
// busySeconds in all.
constexpr size_t stutteringCalls = 100;
constexpr double stutteringSeconds = 0.010;
constexpr double busySeconds = 2.0;
// The warnings the figures of a check's calls make by the bounds above;
// none where times are not judged.
std::vector<std::string> slowCallWarnings(const std::vector<timing::KindFigures>& figures);
// "61 ms", "1.4 s".
std::string secondsText(double seconds);

enum class Scope {
    Library,  // the library as a whole: loaded, its entry
    Factory,  // the factory
    Module,   // each module of the description, one result each
};

// "library", "factory", "module".
const char* scopeName(Scope scope);

class CheckContext;

// What a check means, in the parts mphost validate --explain prints under
// their headings; each is present, in printable ASCII. What several checks
// share (the children, guarded memory, the watches) is told once, in the
// manual, and a part refers to it. The reproducer's part is made from the
// row (noReproducer, closesModule, ownProcess).
struct Explanation {
    std::string checks;     // what it checks
    std::string matters;    // what a host and its user suffer when it fails
    std::string how;        // the calls and the figures, natively and in mphost.exe
    std::string cannotSee;  // what a library can do that it misses
    std::string causes;     // the usual causes, tied to the words a failure prints, and their fixes
};

struct CheckRow {
    const char* id;           // stable: seeds, reproducer names and tests key on it
    const char* description;  // what it checks, in one line
    Scope scope;
    void (*run)(CheckContext& context);
    Explanation explanation;
    // Why a failure of this check may leave no script to replay, for the
    // few that measure what a script cannot; null for every other check.
    const char* noReproducer = nullptr;
    // Why a failure of this check leaves the module's later checks nothing
    // to find (they are skipped with it); null for most checks.
    const char* closesModule = nullptr;
    // Whether it runs in a process of its own: what it does to the process
    // (the page heap's address space) must not meet another check's.
    bool ownProcess = false;
    // Whether its failure means the library has no module of the checked
    // id: the checks of the library and the factory then leave it out.
    bool failsOnUnknownId = false;
    // Whether the warnings of slow calls judge its calls: not where each
    // moves megabytes by design, whose time is the size's (and on a busy
    // machine the kernel's, which then waits for its memory's locks).
    bool callsJudged = true;
};

// The rows of each concern.
std::vector<CheckRow> importChecks();
std::vector<CheckRow> entryAndFactoryChecks();
std::vector<CheckRow> processStateChecks();
std::vector<CheckRow> timingChecks();
std::vector<CheckRow> objectChecks();
std::vector<CheckRow> encodingChecks();
std::vector<CheckRow> longTextChecks();
std::vector<CheckRow> heapChecks();
std::vector<CheckRow> stormChecks();
std::vector<CheckRow> conformanceChecks();
std::vector<CheckRow> growthChecks();
std::vector<CheckRow> allocationChecks();
std::vector<CheckRow> ledgerChecks();
std::vector<CheckRow> conventionChecks();
std::vector<CheckRow> threadChecks();
std::vector<CheckRow> loadCycleChecks();

// Every row, in the order the checks run.
const std::vector<CheckRow>& checkTable();

enum class Status { Pass, Fail, Crash, Timeout, Skip, NotRun };

// "pass", "fail", "crash", "timeout", "skip", "not-run" (mphost was
// interrupted first); parseStatus answers false for anything else.
const char* statusName(Status status);
bool parseStatus(const std::string& word, Status& status);
// Fail, crash and timeout count as failed.
bool countsAsFailed(Status status);

// The library a child checks, loaded when a check first needs it and kept
// for the checks after it.
class LoadedLibrary {
public:
    LoadedLibrary(std::string path, CallRecorder* recorder) : path(std::move(path)), recorder(recorder) {}

    // Throws LoadError when the library cannot be loaded or has no entry.
    const MpLibrary& library();
    mp::IMpFactory* factory();
    void unload();
    // Left loaded for the rest of the process's life, as a host leaves a
    // library whose threads still run: unloaded, they would run code that
    // is gone.
    void keepLoaded();
    bool isLoaded() const { return loaded != nullptr; }

private:
    std::string path;
    CallRecorder* recorder;
    std::unique_ptr<MpLibrary> loaded;
    mp::IMpFactory* factoryPointer = nullptr;
};

// What a failed check found, in fields beside its words, for a CI that
// groups failures: the kind of fault (an id `--explain` takes: the check's
// own, or a topic's such as "status.crash"), the library call it was found
// in or after, the module, counts or sizes where there are any, and where
// in the library's file the fault lies (an offset, never an address).
struct Finding {
    std::string kind;
    std::string call;
    std::string module;
    std::vector<std::pair<std::string, int64_t>> counts;
    int64_t offset = -1;
};

// One check while it runs: what it may use, and what it found.
class CheckContext {
public:
    CheckContext(const ValidateOptions& options, const std::string& libraryPath, const LibraryDescription& description,
                 const ModuleInfo* module, LoadedLibrary& loaded, CallRecorder* recorder, uint32_t seed);

    const ValidateOptions& options;
    const std::string& libraryPath;
    // The threads this process ran before it loaded the library.
    size_t ownThreads = 0;
    // The threads of the library's own running now.
    size_t libraryThreads() const;
    // The description's file, for messages that send the user to it.
    std::string descriptionPath;
    const LibraryDescription& description;
    // The described modules whose ids the library has, as far as the checks
    // so far found: what the library and factory checks create.
    std::vector<const ModuleInfo*> knownModules;
    Random random;

    // The module a module check runs on.
    const ModuleInfo& module() const { return *checkedModule; }
    const MpLibrary& library() { return loaded.library(); }
    mp::IMpFactory* factory() { return loaded.factory(); }
    void unloadLibrary() { loaded.unload(); }
    // After unloading: the threads the library left running, once a grace
    // has let a thread holding its own reference end, and where each was
    // started when that is known; "" for none.
    std::string threadsLeft() const;
    // Unloads the library after an object of each module was made and
    // released on it, as a host does before it closes a patch, so that what
    // a library starts with its first object runs when it is unloaded,
    // whatever the checks before in this child made; answers threadsLeft().
    std::string unloadAfterUse();
    // Told of every call, for a death's message and reproducer.
    CallRecorder* recorder() const { return callRecorder; }
    Engine engine() { return Engine(factory(), callRecorder, library().entry()); }

    // The first reason given is the check's message.
    void fail(const std::string& why);
    // Fails unless condition holds; answers the condition.
    bool expect(bool condition, const std::string& why);
    // Nothing of its kind to check.
    void skip(const std::string& why);
    void crash(const std::string& why);
    void warn(const std::string& text) { warnings.push_back(text); }
    bool failed() const { return countsAsFailed(status); }

    // Replays calls; when they fail, the check fails with how, and keeps
    // them, shrunk to the fewest that still fail (the first `fixed` stay),
    // as its reproducer. Answers whether they passed.
    bool passes(const std::vector<Call>& calls, size_t fixed, const Replay& replay);
    // Objects a and b set up apart (shared, then a's, then b's calls), then
    // given the same storms: their answers and transmissions must agree.
    void differential(const std::vector<Call>& shared, const std::vector<Call>& setupA, const std::vector<Call>& setupB,
                      int32_t held);

    Status status = Status::Pass;
    std::string message;
    std::vector<std::string> warnings;
    std::string scriptFailure;                 // the failure the script shows
    std::vector<std::string> script;           // the reproducer's session lines, when it drove calls
    bool spentProcess = false;                 // the checks after it run in a new process
    bool closedModule = false;                 // its own verdict closed its module (a row's closesModule)
    std::vector<timing::KindFigures> figures;  // what it measured of the library's calls, for the report
    std::string held;  // what the library still held from the system once unloaded, for the report
    Finding finding;   // filled in where a check knows more than its row's id

private:
    const ModuleInfo* checkedModule;
    LoadedLibrary& loaded;
    CallRecorder* callRecorder;
};

// How one call's outcome fails a check, or "": the call, what it did, the
// driver that made it (for session lines), and the script, when one is
// written, for the expectations the judge states.
using CallJudge = std::function<std::string(const Driver& driver, const Call& call, const Outcome& outcome,
                                            std::vector<std::string>* script)>;
// A replay of the checked module's calls on a fresh driver, each call's
// outcome judged as it comes; the script holds the calls' lines.
Replay judgedReplay(CheckContext& c, CallJudge judge);

// One object's life on the checked module: create, a delivery of every pin,
// an announce of every pin, release; the same values every time it runs.
std::vector<Call> objectCycle(CheckContext& c);
// A storm on one object: its creation, `calls` random deliveries (a third
// of them to pins outside the description) and announces, its release.
std::vector<Call> stormOn(CheckContext& c, int calls);
// Runs the cycle `cycles` times, each on a driver of its own, so that a
// death in it leaves the cycle as a script.
void runCycles(CheckContext& c, const std::vector<Call>& cycle, int cycles);

// The cycles of the checks that look for what each object keeps: enough to
// pass a library's first-use caches, and a window long enough that a block
// or a handle kept per object stands out of the noise.
constexpr int warmUpCycles = 4;
constexpr int windowCycles = 16;

// What `measure` answers after `warmUp` cycles, and again after each of two
// windows of `window` cycles. What grows in both windows is kept per
// object; a cache made once, or a pool that stops growing, grows in the
// first only.
template <typename Measure>
auto measureWindows(CheckContext& c, int warmUp, int window, Measure measure) -> std::array<decltype(measure()), 3>
{
    const std::vector<Call> cycle = objectCycle(c);
    runCycles(c, cycle, warmUp);
    const auto before = measure();
    runCycles(c, cycle, window);
    const auto middle = measure();
    runCycles(c, cycle, window);
    return {before, middle, measure()};
}

// "\"My OLK TxMemory\""
std::string quoted(const std::u16string& id);

}  // namespace mphost
