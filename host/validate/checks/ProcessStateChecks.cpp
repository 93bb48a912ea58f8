// What the library leaves in the process it shares with the host: every
// call's changes fail the check they happen in (the process-state watch);
// what it changes while it loads and unloads belongs to this check alone,
// since every child loads the library again and some checks load it many
// times.
#include "../../calls/ProcessState.h"
#include "../ValidateOptions.h"
#include "Check.h"

namespace mphost {

namespace {

// A value of every kind's first bytes: what an object's pins are given.
const Bytes someValue = {1, 0, 0, 0};

void processState(CheckContext& c)
{
    // Loaded afresh, so that its start-up runs inside the check.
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
    c.unloadLibrary();
    const std::string change = state::takeChange();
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
