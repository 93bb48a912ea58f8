// How long the library's calls take, first among a module's checks so that
// its figures are among the first lines: a host opens a patch by creating
// its modules one after another on its GUI thread, and gives each screen
// update a frame of about 16 ms.
#include "../ValidateOptions.h"
#include "Check.h"

namespace mphost {

namespace {

constexpr int timedCycles = 50;
// A kind of call slower than this at its median is a warning.
constexpr double slowMedianSeconds = 0.010;
// What a host does with many modules at once.
constexpr int patchModules = 100;

// What a median that slow means to a host's user, by the kind of call.
std::string meaning(const timing::KindFigures& figures)
{
    const std::string wait = secondsText(figures.medianSeconds * patchModules);
    switch (figures.kind) {
    case timing::CallKind::Create:
        return "a host opening a patch of " + std::to_string(patchModules) + " such modules waits " + wait;
    case timing::CallKind::Release:
        return "a host closing a patch of " + std::to_string(patchModules) + " such modules waits " + wait;
    case timing::CallKind::Deliver:
    case timing::CallKind::Announce:
    case timing::CallKind::Other:
        break;
    }
    return "a host updates its screen every 16 ms, on the thread that makes these calls";
}

const char* operationOf(timing::CallKind kind)
{
    switch (kind) {
    case timing::CallKind::Create:
        return "createModuleInstance";
    case timing::CallKind::Deliver:
        return "deliverPinValue";
    case timing::CallKind::Announce:
        return "announcePinUpdate";
    case timing::CallKind::Release:
        return "release";
    case timing::CallKind::Other:
        break;
    }
    return "another call";
}

void moduleTiming(CheckContext& c)
{
    timing::reset();
    runCycles(c, objectCycle(c), timedCycles);
    c.figures = timing::figures();
    for (const timing::KindFigures& figures : c.figures) {
        if (figures.kind != timing::CallKind::Other && figures.medianSeconds > slowMedianSeconds && timesJudged()) {
            c.warn(std::string(operationOf(figures.kind)) + " takes " + secondsText(figures.medianSeconds) +
                   " (median of " + std::to_string(figures.calls) + ")" + ownTimeWords + ": " + meaning(figures));
        }
    }
}

}  // namespace

std::vector<CheckRow> timingChecks()
{
    return {
        {"module.timing", "how long its calls take: a kind of call with a median over 10 ms is a warning",
         Scope::Module, moduleTiming,
         Explanation{std::string("How long each kind of call takes; a kind of call with a median over 10 ms, or a "
                                 "single call over 1 s, is a warning. The figures go into the JSON report."),
                     std::string("A host calls its modules on its GUI thread: while a call runs, the host's screen "
                                 "stands still, and a host that opens a patch of many modules waits for each."),
                     std::string("The module is created, given every pin, announced and released ") +
                         std::to_string(timedCycles) +
                         " times, each call timed; the figures are the median and the slowest call of each kind. The "
                         "warning says how long opening a patch of " +
                         std::to_string(patchModules) +
                         " modules would take. The times are the library's own: what its thread waited for a "
                         "processor, while other work or the other checks' children (--jobs) ran, is left out "
                         "(warning.slow-calls says how).",
                     std::string("Calls that are slow only with values or in states this check does not reach."),
                     std::string("\"a median of\" creation over 10 ms: work done in the constructor (a file read, a "
                                 "table built) that belongs in a lazy start or a shared cache. A slow delivery: a copy "
                                 "or conversion of the whole text on each delivery.")},
         "it measures times, which a script does not"},
    };
}

}  // namespace mphost
