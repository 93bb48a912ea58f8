// What the library leaves in the process it shares with the host: every
// call's changes fail the check they happen in (the process-state watch);
// what it changes while it loads and unloads belongs to this check alone,
// since every child loads the library again and some checks load it many
// times.
#include "../../calls/ProcessCounts.h"
#include "../../calls/ProcessState.h"
#include "../ValidateOptions.h"
#include "Check.h"

namespace mphost {

namespace {

// A value of every kind's first bytes: what an object's pins are given.
const Bytes someValue = {1, 0, 0, 0};

// Why the library cannot be unloaded here, or "": threads it started
// would run code that is gone.
std::string threadsRunning(const CheckContext& c)
{
    const size_t now = runningThreads();
    const size_t threads = now > c.ownThreads ? now - c.ownThreads : 0;
    return threads == 0 ? ""
                        : "the library runs " + std::to_string(threads) + (threads == 1 ? " thread" : " threads") +
                              " of its own, which would run code that is gone once it is unloaded "
                              "(library.load-cycles fails on it)";
}

void processState(CheckContext& c)
{
    // Loaded afresh, so that its start-up runs inside the check.
    const std::string running = threadsRunning(c);
    if (!running.empty()) {
        c.skip("it cannot be loaded afresh: " + running);
        return;
    }
    c.unloadLibrary();
    struct Reported {
        Reported() { state::reportLoads(true); }
        ~Reported() { state::reportLoads(false); }
        Reported(const Reported&) = delete;
        Reported& operator=(const Reported&) = delete;
    } reported;
    mp::IMpFactory* factory = c.factory();
    for (const ModuleInfo& module : c.description.modules) {
        Driver driver(factory, &module, c.recorder());
        driver.run({Call::Verb::Create, Target::A});
        for (const PinInfo& pin : module.pins) {
            driver.run({Call::Verb::Deliver, Target::A, pin.number, someValue});
            driver.run({Call::Verb::Announce, Target::A, pin.number});
        }
        driver.run({Call::Verb::Release, Target::A});
    }
    const std::string left = threadsRunning(c);
    if (left.empty()) {
        c.unloadLibrary();
    } else {
        c.warn("the library was not unloaded, so what its unloading changes was not seen: " + left);
    }
    const std::string change = takeCallFault();
    c.expect(change.empty(), change);
}

}  // namespace

std::vector<CheckRow> processStateChecks()
{
    return {
        {"library.process-state", "loading, using and unloading it leave the process's state as it was", Scope::Library,
         processState,
         "what a library changes while it loads or unloads is not replayed by a script, which loads it before its "
         "first call; a change in a call fails the check it is made in, with a script"},
    };
}

}  // namespace mphost
