#include "CheckRunner.h"

#include <cstdio>
#include <map>

#include "../child/AfterUnload.h"
#include "../child/ChildFolders.h"
#include "../child/HostThread.h"
#include "../child/Isolation.h"
#include "../process/Interruption.h"
#include "../process/ProcessCounts.h"
#include "../process/ProcessState.h"
#include "../session/HostWorkers.h"
#include "../watch/AllocationWatch.h"
#include "../watch/FilesCreated.h"
#include "Reproducers.h"
#include "ValidateTask.h"

namespace mphost {

namespace {

// The child's reports, as frames on its channel: each result in one.
class ChannelSink final : public ResultSink {
public:
    ChannelSink(const ChildLink& link, const std::vector<PlannedCheck>& plan) : link(link), plan(plan) {}

    void begin(size_t index) override
    {
        markOutputBoundary(link.record, static_cast<int32_t>(index));
        send(Frame::Type::Begin, index, "");
    }

    void finish(size_t index, const CheckContext& context) override
    {
        send(Frame::Type::Result, index, encodeResult(resultOf(plan[index], context)));
    }

    void end(size_t next) override { send(Frame::Type::End, next, ""); }
    bool startsAfresh() const override { return true; }

private:
    void send(Frame::Type type, size_t index, const std::string& text)
    {
        flushStandardStreams();  // what the library printed reaches the capture first
        if (!link.channel.send({type, static_cast<int32_t>(index), text})) {
            _Exit(4);  // the parent is gone, or the library closed the channel
        }
    }

    const ChildLink& link;
    const std::vector<PlannedCheck>& plan;
};

}  // namespace

namespace {

// A check that ends in an exception out of the library with no script of
// its own keeps the calls recorded since its last sequence began.
void keepRecordedLines(CheckContext& context, const CallRecorder* recorder, const std::string& failure)
{
    std::vector<std::string> lines;
    if (context.script.empty() && recorder != nullptr && recorder->recordedLines(lines) && !lines.empty()) {
        context.script = std::move(lines);
        context.scriptFailure = failure;
    }
}

}  // namespace

namespace {

// Runs the check's row, its failures and the exceptions out of the library
// told on the context; answers why the checks after it are skipped, where
// the library cannot be used.
std::string runRow(const PlannedCheck& check, CheckContext& context, CallRecorder* recorder)
{
    timing::reset();
    try {
        check.row->run(context);
    } catch (const LoadError& error) {
        context.fail(error.what());
        // play loads the library before its first call: an empty
        // script shows the failure.
        context.script = {loadFailureLine};
        context.scriptFailure = error.what();
        return unusableLibraryReason(error.stage);
    } catch (const LibraryThrew& error) {
        context.crash(error.what());
        keepRecordedLines(context, recorder, error.what());
    } catch (const std::bad_alloc&) {
        context.crash("mphost ran out of memory with " + std::to_string(committedBytes() >> 20) +
                      " MiB taken: the library keeps what it is given?");
        context.spentProcess = true;
        keepRecordedLines(context, recorder, context.message);
    } catch (const std::exception& error) {
        context.fail(error.what());
    }
    return "";
}

// Each closed module with the row that closed it.
using ClosedModules = std::map<const ModuleInfo*, const CheckRow*>;

ClosedModules closedModulesOf(const std::vector<PlannedCheck>& plan, const std::vector<size_t>& closedBy)
{
    ClosedModules closed;
    for (size_t index : closedBy) {
        if (index < plan.size() && plan[index].module != nullptr && plan[index].row->closesModule != nullptr) {
            closed[plan[index].module] = plan[index].row;
        }
    }
    return closed;
}

// The described modules whose ids the library has, as far as the checks so
// far found.
std::vector<const ModuleInfo*> knownModulesOf(const LibraryDescription& description, const ClosedModules& closed)
{
    std::vector<const ModuleInfo*> known;
    for (const ModuleInfo& module : description.modules) {
        const auto closer = closed.find(&module);
        if (closer == closed.end() || !closer->second->failsOnUnknownId) {
            known.push_back(&module);
        }
    }
    return known;
}

// After the check: what the watches find, read only now, and what the
// calls left in the process.
void afterTheCheck(const PlannedCheck& check, CheckContext& context, CallRecorder* recorder)
{
    if (check.row->callsJudged) {
        for (const std::string& slow : slowCallWarnings(timing::figures())) {
            context.warn(slow);
        }
    }
    timing::reset();
    // What the check's calls left in the process, and the items that
    // are read only now.
    checkpointCalls(std::string("the calls of ") + check.row->id);
    const std::string outside = watch::takeFilesCreated();
    if (!outside.empty()) {
        context.warn("the library created " + outside +
                     ", outside the folders its host gives it: mphost leaves what it made there");
    }
    const std::string left = filesLeftText();
    if (!left.empty()) {
        context.warn("the library " + left +
                     ", which a host's user finds there for ever: remove what it writes there before it unloads");
    }
    const std::string change = takeCallFault();
    if (!change.empty() && !context.failed()) {
        context.fail(change);
        keepRecordedLines(context, recorder, change);
        if (context.script.empty()) {
            context.warn("no reproducer: the change showed when the check ended, after calls it did not record");
        }
    }
    if (context.message.find(refusedAfterReloadWords) != std::string::npos && !context.script.empty()) {
        context.script.clear();
        context.warn("no reproducer: a script loads the library once, and the library refuses only after a "
                     "reload");
    }
}

}  // namespace

void runChecks(const ValidateOptions& options, const LibraryUnderTest& library, const std::vector<PlannedCheck>& plan,
               size_t first, size_t last, const std::vector<size_t>& closedBy, CallRecorder* recorder, ResultSink& sink)
{
    const size_t ownThreads = runningThreads();
    LoadedLibrary loaded(library.libraryPath, recorder);
    std::string gate;  // why the checks after a library that cannot load are skipped
    ClosedModules closedModules = closedModulesOf(plan, closedBy);
    const auto knownModules = [&] { return knownModulesOf(library.description, closedModules); };
    // The child's work ends. A library that runs threads of its own stays
    // loaded: unloaded, they would run code that is gone, and their crash
    // would fall on the check that ran last (library.load-cycles fails on
    // such threads).
    const auto leave = [&] {
        // Counted both ways, as CheckContext::libraryThreads does: a thread of
        // mphost's still ending when ownThreads was read would hide one.
        if (runningThreads() <= ownThreads + hostWorkersRunning() && watch::libraryThreadsRunning().empty() &&
            loaded.isLoaded()) {
            unloadAsAHostDoes([&] { return loaded.factory(); }, knownModules(), recorder, [&] { loaded.unload(); });
        } else {
            loaded.keepLoaded();
        }
        endStartedProcesses();
    };
    last = std::min(last, plan.size());
    for (size_t index = first; index < last; ++index) {
        const PlannedCheck& check = plan[index];
        if (interruption::requested()) {
            // In mphost's own process: the rest is not run.
            leave();
            sink.end(index);
            return;
        }
        if (check.row->ownProcess && index > first && gate.empty() && sink.startsAfresh()) {
            leave();
            sink.end(index);
            return;
        }
        sink.begin(index);
        if (recorder != nullptr) {
            recorder->clearRecord();
        }
        CheckContext context(options, library.libraryPath, library.description, check.module, loaded, recorder,
                             checkSeed(options.seed, check.identity));
        context.ownThreads = ownThreads;
        context.descriptionPath = library.descriptionPath;
        context.knownModules = knownModules();
        const auto closed = closedModules.find(check.module);
        if (!gate.empty()) {
            context.skip(gate);
        } else if (check.module != nullptr && closed != closedModules.end()) {
            context.skip(closed->second->closesModule);
        } else {
            gate = runRow(check, context, recorder);
        }
        // What the watches find at the checkpoint below fails the check too,
        // but only the check's own verdict says its module is not worth the
        // later checks.
        context.closedModule = closesModule(check, context.status);
        afterTheCheck(check, context, recorder);
        if (context.closedModule) {
            closedModules[check.module] = check.row;
        }
        if (context.failed() && context.finding.call.empty() && recorder != nullptr) {
            context.finding.call = recorder->lastCall();
        }
        sink.finish(index, context);
        if (context.spentProcess && sink.startsAfresh() && index + 1 < last) {
            // What the library kept would make the later checks fail for
            // this one's sake, and their scripts replay to nothing.
            leave();
            sink.end(index + 1);
            return;
        }
    }
    leave();
    sink.end(last);
}

void runChecksInProcess(const ValidateOptions& options, const LibraryUnderTest& library,
                        const std::vector<PlannedCheck>& plan, const ResultHandler& take)
{
    class DirectSink final : public ResultSink {
    public:
        DirectSink(const ValidateOptions& options, const LibraryUnderTest& library,
                   const std::vector<PlannedCheck>& plan, const ResultHandler& take)
            : options(options), library(library), plan(plan), take(take)
        {}
        void begin(size_t) override { started = nowMilliseconds(); }
        void finish(size_t index, const CheckContext& context) override
        {
            CheckResult result = resultOf(plan[index], context);
            result.milliseconds = nowMilliseconds() - started;
            keepScript(options, library, result);
            take(result);
        }
        void end(size_t next) override
        {
            for (; next < plan.size(); ++next) {
                CheckResult left = notRun(plan[next]);
                take(left);
            }
        }

    private:
        const ValidateOptions& options;
        const LibraryUnderTest& library;
        const std::vector<PlannedCheck>& plan;
        const ResultHandler& take;
        int64_t started = 0;
    } sink(options, library, plan, take);
    watch::arm();
    state::arm();
    runChecks(options, library, plan, 0, plan.size(), {}, nullptr, sink);
}

void validateAsChild(const nlohmann::json& task, ChildLink& link)
{
    std::string libraryPath;
    // On the thread a host calls its modules on, with the stack it has.
    runOnHostThread([&] {
        ChildChecks checks;
        readValidateTask(task, checks);
        libraryPath = checks.library.libraryPath;
        armChild(link.record, checks.options.timeoutSeconds * 1000);
        ChannelSink sink(link, checks.plan);
        runChecks(checks.options, checks.library, checks.plan, checks.first, checks.last, checks.closedBy, &link.record,
                  sink);
    });
    if (!libraryIsLoaded(libraryPath)) {
        liveOnAfterTheUnload(link.record);
    }
}

}  // namespace mphost
