#include "CheckRunner.h"

#include <map>

#include "../child/HostThread.h"
#include "../child/Isolation.h"
#include "../process/ProcessCounts.h"
#include "../process/ProcessState.h"
#include "Reproducers.h"

namespace mphost {

namespace {

// The longest warning or message taken from a child, which the library may
// have filled with anything.
constexpr size_t longestText = 2000;

// Bytes from a child made into one printable line, cut to a length.
std::string oneLine(const std::string& text, size_t limit = longestText)
{
    std::string line;
    for (const char c : text.substr(0, limit)) {
        const auto byte = static_cast<unsigned char>(c);
        line.push_back(byte == '\n' || byte == '\r' || byte == '\t' ? ' ' : byte < 0x20 || byte == 0x7F ? '?' : c);
    }
    return text.size() > limit ? line + " ..." : line;
}

std::vector<std::string> splitLines(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        const size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

std::string scriptText(const std::string& failure, const std::vector<std::string>& lines)
{
    std::string text = oneLine(failure);
    for (const std::string& line : lines) {
        text += "\n" + line;
    }
    return text;
}

// Writes a reproducer, or says on the result why it could not.
void keepReproducer(const ValidateOptions& options, const LibraryUnderTest& library, CheckResult& result,
                    const std::string& failure, const std::vector<std::string>& lines)
{
    try {
        result.reproducer = writeReproducer(options, library, result.check->identity, failure, lines);
    } catch (const std::exception& error) {
        result.warnings.push_back(std::string("no reproducer: ") + error.what());
    }
}

// The child's reports, as frames on its channel.
class ChannelSink final : public ResultSink {
public:
    explicit ChannelSink(const ChildLink& link) : link(link) {}

    void begin(size_t index) override
    {
        markOutputBoundary(link.record, static_cast<int32_t>(index));
        send(Frame::Type::Begin, index, "");
    }

    void finish(size_t index, const CheckContext& context) override
    {
        for (const std::string& warning : context.warnings) {
            send(Frame::Type::Warning, index, warning);
        }
        if (!context.script.empty()) {
            send(Frame::Type::Script, index, scriptText(context.scriptFailure, context.script));
        }
        for (const timing::KindFigures& figures : context.figures) {
            char seconds[64];
            std::snprintf(seconds, sizeof(seconds), "%.9g\n%.9g", figures.medianSeconds, figures.slowestSeconds);
            send(Frame::Type::Figures, index,
                 std::string(timing::kindName(figures.kind)) + "\n" + std::to_string(figures.calls) + "\n" + seconds +
                     "\n" + figures.slowestCall);
        }
        send(Frame::Type::Result, index,
             std::string(statusName(context.status)) + "\n" + (context.closedModule ? "closes" : "-") + "\n" +
                 context.message);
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

void runChecks(const ValidateOptions& options, const LibraryUnderTest& library, const std::vector<PlannedCheck>& plan,
               size_t first, const std::vector<size_t>& closedBy, CallRecorder* recorder, ResultSink& sink)
{
    const size_t ownThreads = runningThreads();
    LoadedLibrary loaded(library.libraryPath, recorder);
    // The child's work ends. A library that runs threads of its own stays
    // loaded: unloaded, they would run code that is gone, and their crash
    // would fall on the check that ran last (library.load-cycles fails on
    // such threads).
    const auto leave = [&] {
        if (runningThreads() <= ownThreads) {
            loaded.unload();
        }
        endStartedProcesses();
    };
    std::string gate;  // why the checks after a library that cannot load are skipped
    // Each closed module with the row that closed it.
    std::map<const ModuleInfo*, const CheckRow*> closedModules;
    for (size_t index : closedBy) {
        if (index < plan.size() && plan[index].module != nullptr && plan[index].row->closesModule != nullptr) {
            closedModules[plan[index].module] = plan[index].row;
        }
    }
    for (size_t index = first; index < plan.size(); ++index) {
        const PlannedCheck& check = plan[index];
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
        for (const ModuleInfo& module : library.description.modules) {
            const auto closer = closedModules.find(&module);
            if (closer == closedModules.end() || !closer->second->failsOnUnknownId) {
                context.knownModules.push_back(&module);
            }
        }
        const auto closed = closedModules.find(check.module);
        if (!gate.empty()) {
            context.skip(gate);
        } else if (check.module != nullptr && closed != closedModules.end()) {
            context.skip(closed->second->closesModule);
        } else {
            timing::reset();
            try {
                check.row->run(context);
            } catch (const LoadError& error) {
                context.fail(error.what());
                // play loads the library before its first call: an empty
                // script shows the failure.
                context.script = {loadFailureLine};
                context.scriptFailure = error.what();
                gate = unusableLibraryReason(error.stage);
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
        }
        // What the watches find at the checkpoint below fails the check too,
        // but only the check's own verdict says its module is not worth the
        // later checks.
        context.closedModule = closesModule(check, context.status);
        // A single call this slow freezes a host's screen as long.
        for (const timing::KindFigures& figures : timing::figures()) {
            if (figures.slowestSeconds > slowCallSeconds) {
                context.warn(figures.slowestCall + " took " + secondsText(figures.slowestSeconds) +
                             ": a host calls its modules on its GUI thread, whose screen stops as long");
            }
        }
        timing::reset();
        // What the check's calls left in the process, and the items that
        // are read only now.
        checkpointCalls(std::string("the calls of ") + check.row->id);
        const std::string change = takeCallFault();
        if (!change.empty() && !context.failed()) {
            context.fail(change);
            keepRecordedLines(context, recorder, change);
            if (context.script.empty()) {
                context.warn("no reproducer: the change showed when the check ended, after calls it did not record");
            }
        }
        if (context.closedModule) {
            closedModules[check.module] = check.row;
        }
        sink.finish(index, context);
        if (context.spentProcess && sink.startsAfresh() && index + 1 < plan.size()) {
            // What the library kept would make the later checks fail for
            // this one's sake, and their scripts replay to nothing.
            leave();
            sink.end(index + 1);
            return;
        }
    }
    leave();
    sink.end(plan.size());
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
            CheckResult result{
                &plan[index], context.status,  context.message,     context.warnings, nowMilliseconds() - started,
                "",           context.figures, context.closedModule};
            if (!context.script.empty()) {
                keepReproducer(options, library, result, context.scriptFailure, context.script);
            }
            take(result);
        }
        void end(size_t) override {}

    private:
        const ValidateOptions& options;
        const LibraryUnderTest& library;
        const std::vector<PlannedCheck>& plan;
        const ResultHandler& take;
        int64_t started = 0;
    } sink(options, library, plan, take);
    watch::arm();
    state::arm();
    runChecks(options, library, plan, 0, {}, nullptr, sink);
}

void validateInChild(const ValidateOptions& options, size_t firstCheck, const std::vector<size_t>& closedBy,
                     const std::string& channel, const std::string& record)
{
    ChildLink& link = openChildLink(channel, record);
    // On the thread a host calls its modules on, with the stack it has.
    runOnHostThread([&] {
        armChild(link.record, options.timeoutSeconds * 1000);
        LibraryUnderTest library;
        library.libraryPath = options.libraries.at(0);
        library.descriptionPath = options.descriptionPath;
        library.description = loadDescription(options.descriptionPath);
        const std::vector<PlannedCheck> plan = planChecks(library.description, options.only, options.skip);
        ChannelSink sink(link);
        runChecks(options, library, plan, firstCheck, closedBy, &link.record, sink);
    });
}

namespace {

// One child's run: results as its frames bring them, a death at the end.
class ChildRun {
public:
    ChildRun(const ValidateOptions& options, const LibraryUnderTest& library, const std::vector<PlannedCheck>& plan,
             size_t first, const std::vector<size_t>& closedBy, const ResultHandler& take)
        : options(options), library(library), plan(plan), take(take), next(first),
          child(validateChildArguments(options, library, first, closedBy))
    {}

    // Reads the child to its end; answers the index of the check to start
    // the next child at (plan.size() when all are done).
    size_t run(std::map<std::string, std::vector<std::string>>& shrunkByFailure)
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
        const ChildEnd end = child.finish(3000);
        if (ended && trouble.empty()) {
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
                static_cast<size_t>(frame.index) >= plan.size()) {
                return "the start of check " + std::to_string(frame.index) + " out of order";
            }
            commit();
            current = frame.index;
            started = nowMilliseconds();
            result = CheckResult{&plan[static_cast<size_t>(current)], Status::Pass, "", {}, 0, "", {}};
            return "";
        case Frame::Type::Warning:
            if (!ofCurrent || result.warnings.size() >= 100) {
                return "a warning out of place";
            }
            result.warnings.push_back(oneLine(frame.text));
            return "";
        case Frame::Type::Figures: {
            const std::vector<std::string> fields = splitLines(frame.text);
            timing::KindFigures figures;
            bool known = false;
            for (int k = 0; fields.size() == 5 && k <= static_cast<int>(timing::CallKind::Other); ++k) {
                if (fields[0] == timing::kindName(static_cast<timing::CallKind>(k))) {
                    figures.kind = static_cast<timing::CallKind>(k);
                    known = true;
                }
            }
            if (!ofCurrent || !known || result.figures.size() > 8) {
                return "figures out of place";
            }
            figures.calls = static_cast<size_t>(std::strtoull(fields[1].c_str(), nullptr, 10));
            figures.medianSeconds = std::strtod(fields[2].c_str(), nullptr);
            figures.slowestSeconds = std::strtod(fields[3].c_str(), nullptr);
            figures.slowestCall = oneLine(fields[4]);
            result.figures.push_back(figures);
            return "";
        }
        case Frame::Type::Script: {
            if (!ofCurrent || !script.empty()) {
                return "a reproducer out of place";
            }
            script = splitLines(frame.text);
            return script.empty() ? "an empty reproducer" : "";
        }
        case Frame::Type::Result: {
            // The status, whether it closes its module, the message.
            const size_t feed = frame.text.find('\n');
            const size_t second = feed == std::string::npos ? feed : frame.text.find('\n', feed + 1);
            Status status = Status::Pass;
            if (!ofCurrent || resultCame || second == std::string::npos ||
                !parseStatus(frame.text.substr(0, feed), status) || status == Status::Timeout) {
                return "a result out of place";
            }
            result.status = status;
            result.closedModule =
                frame.text.compare(feed + 1, second - feed - 1, "closes") == 0 && closesModule(*result.check, status);
            result.message = oneLine(frame.text.substr(second + 1));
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
        if (!script.empty()) {
            const std::string failure = script[0];
            keepReproducer(options, library, result, failure,
                           std::vector<std::string>(script.begin() + 1, script.end()));
        }
        take(result);
        resultCame = false;
        script.clear();
        next = static_cast<size_t>(current) + 1;
    }

    size_t died(const ChildEnd& end, const std::string& trouble, bool timedOut,
                std::map<std::string, std::vector<std::string>>& shrunkByFailure)
    {
        const RecordSnapshot record = child.record().snapshot();
        Death death = describeDeath(record, end);
        if (!trouble.empty() && record.death.empty()) {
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
        const size_t owner = current >= 0 ? static_cast<size_t>(current) : next;
        if (owner >= plan.size()) {
            return plan.size();
        }
        if (current < 0) {
            started = nowMilliseconds();
        }
        CheckResult dead{&plan[owner],
                         death.timeout ? Status::Timeout : Status::Crash,
                         death.message,
                         {},
                         nowMilliseconds() - started,
                         "",
                         {}};
        if (current >= 0) {
            dead.warnings = result.warnings;
            if (resultCame) {
                dead.message += " after the check";
            }
        }
        const CapturedOutput output = child.takeOutput();
        if (!output.empty()) {
            dead.warnings.push_back(output.quoted(5));
        }
        // A death of the loading or unloading itself, not of a thread the
        // library left: play loads the library before its first call and
        // unloads it after its last.
        if (record.inCall && (record.call == loadingCall || record.call == unloadingCall) &&
            record.joiner != " during ") {
            keepReproducer(options, library, dead, death.message, {loadFailureLine});
        } else if (!record.lines.empty() && record.linesComplete) {
            const std::string key = failureKey(death.message);
            auto known = shrunkByFailure.find(key);
            if (known == shrunkByFailure.end()) {
                std::string scratch;
                try {
                    scratch = writeReproducer(options, library, plan[owner].identity, death.message, record.lines);
                    known =
                        shrunkByFailure.emplace(key, shrinkDeath(options, library, scratch, key, record.lines)).first;
                } catch (const std::exception& error) {
                    dead.warnings.push_back(std::string("no reproducer: ") + error.what());
                }
            }
            if (known != shrunkByFailure.end()) {
                keepReproducer(options, library, dead, death.message, known->second);
            }
        } else if (!record.lines.empty()) {
            dead.warnings.push_back("no reproducer: the check's calls outgrew what the child records");
        } else {
            dead.warnings.push_back("no reproducer: the child died outside the calls the check recorded (" +
                                    std::string(record.inCall ? "in " : "after ") + record.call + ")");
        }
        take(dead);
        current = -1;
        resultCame = false;
        if (record.inCall && record.call == loadingCall) {
            // Every later check would die the same way in its own child.
            for (size_t later = owner + 1; later < plan.size(); ++later) {
                CheckResult skipped{
                    &plan[later], Status::Skip, unusableLibraryReason(LoadError::Stage::Load), {}, 0, "", {}};
                take(skipped);
            }
            return plan.size();
        }
        return owner + 1;
    }

    const ValidateOptions& options;
    const LibraryUnderTest& library;
    const std::vector<PlannedCheck>& plan;
    const ResultHandler& take;
    size_t next;
    ChildProcess child;
    int32_t current = -1;
    bool resultCame = false;
    bool ended = false;
    int64_t started = 0;
    CheckResult result;
    std::vector<std::string> script;  // the failure, then the lines
};

}  // namespace

void superviseChecks(const ValidateOptions& options, const LibraryUnderTest& library,
                     const std::vector<PlannedCheck>& plan, const ResultHandler& take)
{
    std::map<std::string, std::vector<std::string>> shrunkByFailure;
    // The checks whose failure closed their module, for every later child.
    std::vector<size_t> closedBy;
    const ResultHandler taken = [&](CheckResult& result) {
        if (result.closedModule) {
            closedBy.push_back(static_cast<size_t>(result.check - plan.data()));
        }
        take(result);
    };
    size_t next = 0;
    while (next < plan.size()) {
        ChildRun run(options, library, plan, next, closedBy, taken);
        next = run.run(shrunkByFailure);
    }
}

}  // namespace mphost
