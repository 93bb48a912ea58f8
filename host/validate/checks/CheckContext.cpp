#include <algorithm>
#include <chrono>
#include <iterator>
#include <thread>

#include "../../base/Sanitized.h"
#include "../../process/ProcessCounts.h"
#include "../../process/ProcessState.h"
#include "../../watch/AllocationWatch.h"
#include "../../watch/Ledger.h"
#include "../ValidateOptions.h"
#include "Check.h"

namespace mphost {

namespace {

struct StatusName {
    Status status;
    const char* name;
};
constexpr StatusName statusNames[] = {{Status::Pass, "pass"},   {Status::Fail, "fail"},
                                      {Status::Crash, "crash"}, {Status::Timeout, "timeout"},
                                      {Status::Skip, "skip"},   {Status::NotRun, "not-run"}};

}  // namespace

const char* statusName(Status status)
{
    for (const StatusName& entry : statusNames) {
        if (entry.status == status) {
            return entry.name;
        }
    }
    return "?";
}

// The match is exact, case included. For an unknown word, status keeps the value the caller gave
// it.
bool parseStatus(const std::string& word, Status& status)
{
    for (const StatusName& entry : statusNames) {
        if (word == entry.name) {
            status = entry.status;
            return true;
        }
    }
    return false;
}

bool countsAsFailed(Status status)
{
    return status == Status::Fail || status == Status::Crash || status == Status::Timeout;
}

const char* scopeName(Scope scope)
{
    switch (scope) {
    case Scope::Library:
        return "library";
    case Scope::Factory:
        return "factory";
    case Scope::Module:
        return "module";
    }
    return "?";
}

const std::vector<CheckRow>& checkTable()
{
    static const std::vector<CheckRow> table = [] {
        std::vector<CheckRow> rows;
        // The imports first: they are read from the file, also when the
        // library does not load. Growth early: a library that keeps memory
        // is told so before the memory it keeps runs out in the storms.
        for (const auto& group :
             {importChecks(), entryAndFactoryChecks(), processStateChecks(), conventionChecks(), timingChecks(),
              objectChecks(), growthChecks(), allocationChecks(), ledgerChecks(), encodingChecks(), longTextChecks(),
              heapChecks(), stormChecks(), conformanceChecks(), threadChecks(), loadCycleChecks()}) {
            rows.insert(rows.end(), group.begin(), group.end());
        }
        return rows;
    }();
    return table;
}

const MpLibrary& LoadedLibrary::library()
{
    // When the constructor throws, loaded stays null, so the next check that needs the library
    // tries the load again.
    if (!loaded) {
        loaded = std::make_unique<MpLibrary>(path, recorder);
    }
    return *loaded;
}

mp::IMpFactory* LoadedLibrary::factory()
{
    if (factoryPointer == nullptr) {
        factoryPointer = library().factory();
    }
    return factoryPointer;
}

void LoadedLibrary::unload()
{
    // The pointer comes from the loaded library, so it is dropped with it. The next factory() then
    // loads the library anew instead of answering a pointer into an unloaded one.
    factoryPointer = nullptr;
    loaded.reset();
}

namespace {

// The libraries kept loaded to the end, held where a leak checker sees
// them (a plain array: nothing destroys it at exit).
MpLibrary* keptLoaded[16];
size_t keptCount = 0;

}  // namespace

void LoadedLibrary::keepLoaded()
{
    factoryPointer = nullptr;
    if (loaded != nullptr && keptCount < std::size(keptLoaded)) {
        keptLoaded[keptCount++] = loaded.release();  // never unloaded
    }
}

// options, libraryPath, description and loaded are kept as references and must outlive the
// context. module() dereferences the module pointer unchecked, so only a check that was given a
// module may call it.
CheckContext::CheckContext(const ValidateOptions& options, const std::string& libraryPath,
                           const LibraryDescription& description, const ModuleInfo* module, LoadedLibrary& loaded,
                           CallRecorder* recorder, uint32_t seed)
    : options(options), libraryPath(libraryPath), description(description), random(seed), checkedModule(module),
      loaded(loaded), callRecorder(recorder)
{}

void CheckContext::fail(const std::string& why)
{
    // A failure replaces a skip, but never an earlier failure: after fail("a") and fail("b") the
    // message is still "a".
    if (status == Status::Pass || status == Status::Skip) {
        status = Status::Fail;
        message = why;
    }
}

bool CheckContext::expect(bool condition, const std::string& why)
{
    if (!condition) {
        fail(why);
    }
    return condition;
}

void CheckContext::skip(const std::string& why)
{
    // Only a check that has passed so far can be skipped, so a late skip cannot hide a failure.
    if (status == Status::Pass) {
        status = Status::Skip;
        message = why;
    }
}

void CheckContext::crash(const std::string& why)
{
    // A crash after a failure is dropped too; the first failing verdict keeps both its status and
    // its message.
    if (!failed()) {
        status = Status::Crash;
        message = why;
    }
}

bool CheckContext::passes(const std::vector<Call>& calls, size_t fixed, const Replay& replay)
{
    // A creation that fails, or an exception out of the library, ends a
    // replay as a failure that shrinks like any other; after an exception
    // the check crashed. The calls so far are the script that shows it.
    bool threw = false;
    // A change of the process's state in a call fails the replay too.
    const auto failureOf = [&](const std::vector<Call>& tried, std::vector<std::string>* lines) {
        std::string why;
        try {
            why = replay(tried, lines);
        } catch (const CreationFailed& error) {
            why = error.what();
        } catch (const LibraryThrew& error) {
            threw = true;
            why = error.what();
        }
        // A heap fault comes before what it may have caused, and a call of
        // the host from another thread before what it sent.
        const std::string heap = watch::takeFault();
        const std::string thread = takeThreadFault();
        const std::string system = watch::takeMisuse();
        const std::string change = state::takeChange();
        return !heap.empty() ? heap : !thread.empty() ? thread : !system.empty() ? system : why.empty() ? change : why;
    };
    const std::string failure = failureOf(calls, nullptr);
    if (failure.empty()) {
        return true;
    }
    const bool crashed = threw;
    if (crashed) {
        crash(failure);
    } else {
        fail(failure);
    }
    const auto failsAgain = [&](const std::vector<Call>& c) {
        threw = false;
        return !failureOf(c, nullptr).empty() && threw == crashed;
    };
    // A failure the same calls do not make again here (a library that
    // changes the process once a load) is kept whole: a script replays it
    // on a fresh load.
    const std::vector<Call> shrunk = failsAgain(calls) ? shrink(calls, fixed, failsAgain, 4000) : calls;
    script.clear();
    const std::string shown = failureOf(shrunk, &script);
    scriptFailure = shown.empty() ? message : shown;
    return false;
}

void CheckContext::differential(const std::vector<Call>& shared, const std::vector<Call>& setupA,
                                const std::vector<Call>& setupB, int32_t held)
{
    const ModuleInfo& checked = module();
    const Replay replay = engine().differential(checked);
    for (int storm = 0; storm < 4 && !failed(); ++storm) {
        std::vector<Call> all = {{Call::Verb::Create, Target::Both}};
        for (const std::vector<Call>* part : {&shared, &setupA, &setupB}) {
            all.insert(all.end(), part->begin(), part->end());
        }
        // Everything up to here is needed to set the objects up and must survive shrinking. With 2
        // shared calls, 3 for a and 1 for b, fixed is 1 + 2 + 3 + 1 = 7, and only storm calls can
        // be removed.
        const size_t fixed = all.size();
        const std::vector<Call> storms = stormCalls(random, checked, held, 40);
        all.insert(all.end(), storms.begin(), storms.end());
        passes(all, fixed, replay);
    }
}

// The threads the library left running once it is unloaded, after a grace
// that lets a thread holding its own reference end: where each was started
// when the watch knows, else how many.
std::string CheckContext::unloadAfterUse()
{
    for (const ModuleInfo* made : knownModules) {
        try {
            Driver driver(factory(), made, recorder());
            driver.run({Call::Verb::Create, Target::A});
            driver.run({Call::Verb::Release, Target::A});
        } catch (const CreationFailed&) {
            // The module's own checks say why.
        } catch (const LoadError&) {
            break;
        }
    }
    // A thread the first object started is let reach its wait: unloaded
    // while it still runs the library's start-up code, it crashes there.
    if (runningThreads() > ownThreads) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    unloadLibrary();
    return threadsLeft();
}

size_t CheckContext::libraryThreads() const
{
    // Counted both ways: a thread of mphost's own that was still ending
    // when the count of its own was taken would hide one of the library's.
    const size_t running = runningThreads();
    return std::max(running > ownThreads ? running - ownThreads : 0, watch::libraryThreadsRunning().size());
}

std::string CheckContext::threadsLeft() const
{
    size_t left = libraryThreads();
    for (int waited = 0; waited < 500 && left > 0; waited += 10) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        left = libraryThreads();
    }
    if (left == 0) {
        return "";
    }
    const std::vector<std::string> started = watch::libraryThreadsRunning();
    std::string where = started.empty() ? "" : " (started in " + started[0] + ")";
    return "the library left " + std::to_string(left) + (left == 1 ? " thread" : " threads") +
           " running after it was unloaded" + where + ": it runs code that is no longer there";
}

bool timesJudged()
{
    return timing::waitsKnown();
}

namespace {

// A sanitizer's runtime stops calls now and then for its own work: its
// builds judge single calls and medians only.
#if defined(MP_SANITIZED)
constexpr bool sanitizedBuild = true;
#else
constexpr bool sanitizedBuild = false;
#endif

}  // namespace

const char* const ownTimeWords = " of its own time (the waits for a processor left out)";

std::string slowLoad(double seconds)
{
    if (seconds <= slowLoadSeconds || !timesJudged()) {
        return "";
    }
    char text[160];
    std::snprintf(text, sizeof(text),
                  "loading the library took %.1f s%s (more than %.0f s): hosts load many at start-up", seconds,
                  ownTimeWords, slowLoadSeconds);
    return text;
}

std::vector<std::string> slowCallWarnings(const std::vector<timing::KindFigures>& figures)
{
    std::vector<std::string> warnings;
    if (!timesJudged()) {
        return warnings;
    }
    for (const timing::KindFigures& kind : figures) {
        // A single call this slow freezes a host's screen as long.
        if (kind.slowestSeconds > slowCallSeconds) {
            warnings.push_back(kind.slowestCall + " took " + secondsText(kind.slowestSeconds) + ownTimeWords +
                               ": a host calls its modules on its GUI thread, whose screen stops as long");
        }
        const std::string calls = std::to_string(kind.calls) + " " + timing::kindName(kind.kind) + " calls";
        if (!sanitizedBuild && kind.calls >= stutteringCalls && kind.oneInHundredSeconds > stutteringSeconds) {
            warnings.push_back("1 in 100 of its " + calls + " took " + secondsText(kind.oneInHundredSeconds) +
                               " or more" + ownTimeWords + ", their median " + secondsText(kind.medianSeconds) +
                               ": a host calls its modules on its GUI thread, whose screen stutters as often");
        }
        if (!sanitizedBuild && kind.totalSeconds > busySeconds) {
            warnings.push_back("its " + calls + " took " + secondsText(kind.totalSeconds) + " in all" + ownTimeWords +
                               ": a host that makes them waits as long on its GUI thread");
        }
    }
    return warnings;
}

// Each replay gets a new driver, so no object carries over from the list tried before. The context
// is captured by reference and must outlive the Replay.
Replay judgedReplay(CheckContext& c, CallJudge judge)
{
    return [&c, judge = std::move(judge)](const std::vector<Call>& calls, std::vector<std::string>* script) {
        Driver driver(c.factory(), &c.module(), c.recorder());
        for (const Call& call : calls) {
            if (script != nullptr) {
                // Written before the call runs, so that a call that throws is still the script's
                // last line.
                script->push_back(driver.line(call));
            }
            const Outcome outcome = driver.run(call);
            std::string why = judge(driver, call, outcome, script);
            if (!why.empty()) {
                return why;
            }
        }
        return std::string();
    };
}

// The limits are tested before rounding: 0.004 gives "4.00 ms", 0.061 "61 ms", 1.44 "1.4 s", and
// 0.9996 still "1000 ms".
std::string secondsText(double seconds)
{
    char text[32];
    if (seconds < 0.01) {
        std::snprintf(text, sizeof(text), "%.2f ms", seconds * 1000);
    } else if (seconds < 1.0) {
        std::snprintf(text, sizeof(text), "%.0f ms", seconds * 1000);
    } else {
        std::snprintf(text, sizeof(text), "%.1f s", seconds);
    }
    return text;
}

std::vector<Call> stormOn(CheckContext& c, int count)
{
    const ModuleInfo& module = c.module();
    std::vector<Call> calls = {{Call::Verb::Create, Target::A}};
    for (int call = 0; call < count; ++call) {
        // The test for no pins comes first, so that an empty list is never indexed. Such a module
        // gets only random pin ids, with values of kind Int.
        const bool undescribed = module.pins.empty() || c.random.chance(3);
        const PinInfo* pin =
            undescribed ? nullptr : &module.pins[c.random.below(static_cast<uint32_t>(module.pins.size()))];
        const int32_t pinId = pin != nullptr ? pin->number : static_cast<int32_t>(c.random.next());
        if (c.random.chance(55)) {
            calls.push_back({Call::Verb::Deliver, Target::A, pinId,
                             stormValue(c.random, pin != nullptr ? pin->kind : PinKind::Int)});
        } else {
            calls.push_back({Call::Verb::Announce, Target::A, pinId});
        }
    }
    calls.push_back({Call::Verb::Release, Target::A});
    return calls;
}

std::vector<Call> objectCycle(CheckContext& c)
{
    std::vector<Call> calls = {{Call::Verb::Create, Target::A}};
    for (const PinInfo& pin : c.module().pins) {
        // The value is drawn while the list is built. A second objectCycle draws other values, so
        // cycles meant to be equal must run the same list.
        calls.push_back({Call::Verb::Deliver, Target::A, pin.number, kindInfo(pin.kind).random(c.random)});
    }
    for (const PinInfo& pin : c.module().pins) {
        calls.push_back({Call::Verb::Announce, Target::A, pin.number});
    }
    calls.push_back({Call::Verb::Release, Target::A});
    return calls;
}

// Outcomes are not judged here; an exception from a call goes through to the caller. Each driver
// is destroyed before the next cycle starts.
void runCycles(CheckContext& c, const std::vector<Call>& cycle, int cycles)
{
    for (int i = 0; i < cycles; ++i) {
        Driver driver(c.factory(), &c.module(), c.recorder());
        for (const Call& call : cycle) {
            driver.run(call);
        }
    }
}

std::string quoted(const std::u16string& id)
{
    return "\"" + utf16ToUtf8(id) + "\"";
}

}  // namespace mphost
