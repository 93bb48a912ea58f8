// The parent's side of the checks: the plan's units run in children side
// by side, each unit's children one after another as they die; their
// frames are read and held to what a child may send, each death, during a
// check or after it, becomes a result, and the results go on in the
// plan's order, whatever ran first.
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "../child/Isolation.h"
#include "../process/Interruption.h"
#include "CheckRunner.h"
#include "Reproducers.h"
#include "ValidateTask.h"

namespace mphost {

namespace {

// The reproducers shrunk for each death's cause, shared by the units: a
// death the same in several checks is shrunk once.
struct Shrinks {
    std::mutex lock;
    std::map<std::string, std::vector<std::string>> byFailure;
};

// One child's run of the checks [first, last): results as its frames bring
// them, a death at the end.
class ChildRun {
public:
    ChildRun(const ValidateOptions& options, const LibraryUnderTest& library, const std::vector<PlannedCheck>& plan,
             size_t first, size_t last, const std::vector<size_t>& closedBy, const ResultHandler& take)
        : options(options), library(library), plan(plan), take(take), next(first), last(last),
          child(validateTask(options, library, plan, first, last, closedBy))
    {}

    // Reads the child to its end; answers the index of the check to start
    // the next child at (`last` when all are done). Once mphost is
    // interrupted, what ended the child is not the library's: the results
    // that came are kept, and the index is of the first check without one.
    size_t run(Shrinks& shrunkByFailure)
    {
        ProgressWatch watch(child.record(), options.timeoutSeconds * 1000);
        std::string trouble;  // why the parent stopped the child
        bool timedOut = false;
        while (!ended) {
            Frame frame;
            std::string why;
            const ChildProcess::Event event = child.wait(frame, 100, why);
            if (event == ChildProcess::Event::Frame) {
                watch.progressed();
                why = accept(frame);
            }
            if (event == ChildProcess::Event::Closed) {
                break;
            }
            if (event == ChildProcess::Event::Garbage || !why.empty()) {
                trouble = "the channel from the child carried " + why;
                break;
            }
            const ProgressWatch::Verdict verdict = watch.check();
            if (verdict != ProgressWatch::Verdict::Fine) {
                timedOut = verdict == ProgressWatch::Verdict::CallTooLong;
                trouble = verdict == ProgressWatch::Verdict::CallTooLong
                              ? "did not return within " + std::to_string(options.timeoutSeconds) + " s"
                              : "stopped: no progress for " + std::to_string(watch.stallSeconds()) + " s";
                break;
            }
        }
        if (!trouble.empty()) {
            child.kill();
        }
        // A child that ends other than by returning from its work died
        // after its last message: at a thread's end, at the unload or at
        // exit, where the record says how.
        const ChildEnd end = child.finish(endGraceMilliseconds);
        if (interruption::requested()) {
            commit();
            return next;
        }
        const bool endedWell =
            !end.signalled && !end.killed && end.exitCode == 0 && child.record().snapshot().death.empty();
        if (ended && trouble.empty() && endedWell) {
            commit();
            return static_cast<size_t>(current) + 1;
        }
        return died(end, trouble, timedOut, shrunkByFailure);
    }

private:
    // Takes one frame; answers why it is not one the child may send now.
    std::string accept(const Frame& frame)
    {
        const bool ofCurrent = current >= 0 && frame.index == current;
        switch (frame.type) {
        case Frame::Type::Begin:
            if (frame.index != (current >= 0 ? current + 1 : static_cast<int32_t>(next)) ||
                static_cast<size_t>(frame.index) >= last) {
                return "the start of check " + std::to_string(frame.index) + " out of order";
            }
            commit();
            current = frame.index;
            started = nowMilliseconds();
            result = CheckResult(&plan[static_cast<size_t>(current)], Status::Pass, "");
            return "";
        case Frame::Type::Result: {
            if (!ofCurrent || resultCame) {
                return "a result out of place";
            }
            std::string why = decodeResult(frame.text, result);
            if (!why.empty()) {
                return why;
            }
            result.milliseconds = nowMilliseconds() - started;
            resultCame = true;
            return "";
        }
        case Frame::Type::End:
            // At the end of the plan, or after the current check when the
            // rest goes on in a new child.
            if (current < 0 || !resultCame || frame.index != current + 1) {
                return "an end out of place";
            }
            ended = true;
            return "";
        case Frame::Type::Transcript:
            break;
        }
        return "a frame validate never sends";
    }

    // The result of the current check becomes final.
    void commit()
    {
        if (current < 0 || !resultCame) {
            return;
        }
        const CapturedOutput output = child.takeOutput(current);
        if (!output.empty()) {
            result.warnings.push_back(output.quoted(5));
        }
        take(result);
        resultCame = false;
        next = static_cast<size_t>(current) + 1;
    }

    // How the child died, in the words of its result: what its record
    // says, or why the parent stopped it.
    Death deathOf(const RecordSnapshot& record, const ChildEnd& end, const std::string& trouble, bool timedOut) const
    {
        Death death = describeDeath(record, end);
        if (ended && end.killed && record.death.empty()) {
            death.message = heldAtEndText();
            death.timeout = true;
        } else if (!trouble.empty() && record.death.empty()) {
            // The parent stopped it: name the call it was in.
            death.message = trouble + (record.inCall ? " from " + record.call : ", after " + record.call);
            death.timeout = true;
            if (!timedOut && trouble.rfind("the channel", 0) == 0) {
                // The child may have gone on past the call that wrote.
                death.message = trouble + (record.inCall ? ", found during " : ", found after ") + record.call +
                                ": the library wrote into a descriptor it did not open, mphost's channel";
                death.timeout = false;
            }
        }
        return death;
    }

    // The script a death's reproducer is written from, or a warning that
    // says why it has none.
    void keepDeathScript(CheckResult& dead, const RecordSnapshot& record, const std::string& failure,
                         const std::string& trouble, Shrinks& shrinks) const
    {
        // A death of the loading or unloading itself, not of a thread the
        // library left: play loads the library before its first call and
        // unloads it after its last.
        const bool channelBroken = record.death.empty() && trouble.rfind("the channel", 0) == 0;
        if (channelBroken) {
            // Bytes on the channel are read after the call that wrote them.
            dead.warnings.push_back("no reproducer: what broke the channel was written before it was found, by a "
                                    "call mphost cannot tell");
        } else if (record.inCall && (record.call == loadingCall || record.call == unloadingCall) &&
                   record.joiner != " during ") {
            dead.scriptFailure = failure;
            dead.script = {loadFailureLine};
        } else if (!record.lines.empty() && record.linesComplete) {
            const std::string key = failureKey(failure);
            const std::lock_guard<std::mutex> one(shrinks.lock);
            auto known = shrinks.byFailure.find(key);
            if (known == shrinks.byFailure.end()) {
                try {
                    known = shrinks.byFailure.emplace(key, shrinkDeath(options, library, key, record.lines)).first;
                } catch (const std::exception& error) {
                    dead.warnings.push_back(std::string("no reproducer: ") + error.what());
                }
            }
            if (known != shrinks.byFailure.end()) {
                dead.scriptFailure = failure;
                dead.script = known->second;
            }
        } else if (!record.lines.empty()) {
            dead.warnings.push_back("no reproducer: the check's calls outgrew what the child records");
        } else {
            dead.warnings.push_back("no reproducer: the child died outside the calls the check recorded (" +
                                    std::string(record.inCall ? "in " : "after ") + record.call + ")");
        }
    }

    size_t died(const ChildEnd& end, const std::string& trouble, bool timedOut, Shrinks& shrinks)
    {
        const RecordSnapshot record = child.record().snapshot();
        const Death death = deathOf(record, end, trouble, timedOut);
        const size_t owner = current >= 0 ? static_cast<size_t>(current) : next;
        if (owner >= last) {
            return last;
        }
        if (current < 0) {
            started = nowMilliseconds();
        }
        CheckResult dead(&plan[owner], death.timeout ? Status::Timeout : Status::Crash, death.message);
        dead.milliseconds = nowMilliseconds() - started;
        dead.finding.kind = death.timeout ? "status.timeout" : "status.crash";
        dead.finding.call = record.call;
        dead.finding.module = plan[owner].module != nullptr ? plan[owner].module->id : "";
        dead.finding.offset = record.faultOffset;
        if (current >= 0) {
            dead.warnings = result.warnings;
            if (resultCame) {
                dead.message = "after the check: " + dead.message;
                dead.after = true;
                dead.ownStatus = result.status;
                dead.ownMessage = result.message;
                dead.ownFinding = result.finding;
                dead.figures = result.figures;
            }
        }
        const CapturedOutput output = child.takeOutput();
        if (!output.empty()) {
            dead.warnings.push_back(output.quoted(5));
        }
        keepDeathScript(dead, record, death.message, trouble, shrinks);
        take(dead);
        current = -1;
        resultCame = false;
        if (record.inCall && record.call == loadingCall) {
            // Every later check would die the same way in its own child.
            for (size_t later = owner + 1; later < last; ++later) {
                CheckResult skipped(&plan[later], Status::Skip, unusableLibraryReason(LoadError::Stage::Load));
                take(skipped);
            }
            return last;
        }
        return owner + 1;
    }

    const ValidateOptions& options;
    const LibraryUnderTest& library;
    const std::vector<PlannedCheck>& plan;
    const ResultHandler& take;
    size_t next;
    size_t last;
    ChildProcess child;
    int32_t current = -1;
    bool resultCame = false;
    bool ended = false;
    int64_t started = 0;
    CheckResult result;
};

}  // namespace

// Natively each processor runs a child. Under Wine one server serves every
// child, and more than eight side by side were no faster on 15 processors
// (of our library 0.80 s with 8, 0.86 s with 15, 1.15 s with 4; of ten
// copies 6.2 s with 8, 5.8 s with 15).
unsigned jobsOf(const ValidateOptions& options)
{
    if (options.jobs > 0) {
        return static_cast<unsigned>(options.jobs);
    }
    const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
#if defined(_WIN32)
    return std::min(processors, 8u);
#else
    return processors;
#endif
}

namespace {

// One library's supervision: its units run in children, their results
// stored as they come and taken in the plan's order, each made final there.
class Supervision {
public:
    Supervision(const ValidateOptions& options, const LibraryUnderTest& library, const std::vector<PlannedCheck>& plan,
                CheckPool& pool, size_t order, const ResultHandler& take)
        : options(options), library(library), plan(plan), pool(pool), order(order), take(take), results(plan.size())
    {}

    void run();

private:
    void finalise(CheckResult result);
    void store(CheckResult& result);
    void takeReady(bool waiting);
    void runUnit(size_t first, size_t last, const std::vector<size_t>& closed);
    void runAlone(size_t first, size_t last);
    void runBeside(const std::vector<CheckUnit>& units);
    bool firstUnitFailed(const CheckUnit& first) const;
    size_t indexOf(const CheckResult& result) const { return static_cast<size_t>(result.check - plan.data()); }

    const ValidateOptions& options;
    const LibraryUnderTest& library;
    const std::vector<PlannedCheck>& plan;
    CheckPool& pool;
    const size_t order;
    const ResultHandler& take;
    Shrinks shrinks;
    // A death after the check in one child is often the same in every
    // child (a destructor left at each thread's end): one failure, which
    // says in how many more, the checks of those keeping their own results.
    // From the first such death on, results are held until the last child
    // ends.
    std::vector<CheckResult> held;
    std::map<std::string, std::pair<size_t, int>> afterDeaths;  // cause: its result in held, the children more
    // The modules a check's failure closed, with its row: a later check of
    // one, in a unit that ran beside it, is dropped for the closing reason,
    // as a child that had run both would have skipped it.
    std::map<const ModuleInfo*, const CheckRow*> closedModules;
    std::vector<size_t> closedBy;
    // The results as the units bring them, taken in the plan's order.
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<std::optional<CheckResult>> results;
    size_t nextTaken = 0;
    bool stopped = false;  // a unit could not go on (mphost could not start a child)
};

// A result in the plan's order becomes final: skipped where a check before
// it closed its module, one death after the check of many told once, its
// reproducer written.
void Supervision::finalise(CheckResult result)
{
    const ModuleInfo* module = result.check->module;
    const auto closer = module != nullptr ? closedModules.find(module) : closedModules.end();
    if (closer != closedModules.end()) {
        result = CheckResult(result.check, Status::Skip, closer->second->closesModule);
    } else if (result.closedModule) {
        closedModules.emplace(module, result.check->row);
        closedBy.push_back(indexOf(result));
    }
    if (result.after) {
        const std::string cause = failureKey(result.message);
        const auto known = afterDeaths.find(cause);
        if (known != afterDeaths.end()) {
            ++known->second.second;
            result.status = result.ownStatus;
            result.message = result.ownMessage;
            result.after = false;
            result.finding = result.ownFinding;
            result.script.clear();
        } else {
            afterDeaths.emplace(cause, std::make_pair(held.size(), 0));
        }
    }
    keepScript(options, library, result);
    if (held.empty() && !result.after) {
        take(result);
    } else {
        held.push_back(result);
    }
}

void Supervision::store(CheckResult& result)
{
    const std::lock_guard<std::mutex> one(lock);
    results[indexOf(result)] = result;
    arrived.notify_all();
}

void Supervision::takeReady(bool waiting)
{
    std::unique_lock<std::mutex> one(lock);
    while (nextTaken < plan.size()) {
        if (!results[nextTaken]) {
            if (!waiting) {
                return;
            }
            arrived.wait(one, [&] { return stopped || results[nextTaken].has_value(); });
            if (!results[nextTaken]) {
                return;
            }
        }
        CheckResult result = std::move(*results[nextTaken]);
        results[nextTaken].reset();
        ++nextTaken;
        one.unlock();
        finalise(std::move(result));
        one.lock();
    }
}

void Supervision::runUnit(size_t first, size_t last, const std::vector<size_t>& closed)
{
    // A child that goes on where the one before ended knows the modules the
    // unit's checks closed so far.
    std::vector<size_t> closedSoFar = closed;
    const ResultHandler storeClosing = [&](CheckResult& result) {
        if (result.closedModule) {
            closedSoFar.push_back(indexOf(result));
        }
        store(result);
    };
    size_t next = first;
    while (next < last && !interruption::requested()) {
        ChildRun run(options, library, plan, next, last, closedSoFar, storeClosing);
        next = run.run(shrinks);
    }
    for (; next < last; ++next) {
        CheckResult left = notRun(plan[next]);
        store(left);
    }
}

void Supervision::runAlone(size_t first, size_t last)
{
    TaskGroup alone(pool, order);
    alone.run([&] { runUnit(first, last, {}); });
    alone.wait();
}

bool Supervision::firstUnitFailed(const CheckUnit& first) const
{
    return std::any_of(results.begin(), results.begin() + static_cast<std::ptrdiff_t>(first.last),
                       [](const std::optional<CheckResult>& result) {
                           return result && result->status != Status::Pass && result->status != Status::Skip &&
                                  result->status != Status::NotRun;
                       });
}

void Supervision::runBeside(const std::vector<CheckUnit>& units)
{
    takeReady(false);
    const std::vector<size_t> closedFirst = closedBy;
    std::vector<const CheckUnit*> beside;
    for (size_t u = 1; u < units.size(); ++u) {
        beside.push_back(&units[u]);
    }
    // The costliest first, so that the last to end is a short one.
    std::stable_sort(beside.begin(), beside.end(),
                     [](const CheckUnit* a, const CheckUnit* b) { return a->cost > b->cost; });
    TaskGroup group(pool, order);
    for (const CheckUnit* unit : beside) {
        group.run([&, unit] {
            try {
                runUnit(unit->first, unit->last, closedFirst);
            } catch (...) {
                const std::lock_guard<std::mutex> one(lock);
                stopped = true;
                arrived.notify_all();
                throw;
            }
        });
    }
    takeReady(true);
    group.wait();
}

void Supervision::run()
{
    const std::vector<CheckUnit> units = checkUnits(plan);
    // The first unit alone: what the library is and which modules it knows
    // decide the rest.
    runAlone(units[0].first, units[0].last);
    if (firstUnitFailed(units[0])) {
        // A library the first unit fails on (one that does not load, lacks
        // its entry, has no module of a described id) runs its whole plan
        // as one child after another, each going on where the one before
        // died: what the first checks found decides the later ones.
        for (size_t index = 0; index < units[0].last; ++index) {
            results[index].reset();
        }
        runAlone(0, plan.size());
    } else {
        runBeside(units);
    }
    takeReady(false);
    for (const auto& [cause, first] : afterDeaths) {
        if (first.second > 0) {
            held[first.first].message +=
                " (also in " + std::to_string(first.second) + (first.second == 1 ? " more child)" : " more children)");
        }
    }
    for (CheckResult& result : held) {
        take(result);
    }
}

}  // namespace

void superviseChecks(const ValidateOptions& options, const LibraryUnderTest& library,
                     const std::vector<PlannedCheck>& plan, CheckPool& pool, size_t order, const ResultHandler& take)
{
    Supervision(options, library, plan, pool, order, take).run();
}

}  // namespace mphost
