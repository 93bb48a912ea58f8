// The library loaded, used and unloaded again and again, as hosts do when
// a patch is opened and closed.
#include "../../calls/ProcessCounts.h"
#include "../ValidateOptions.h"
#include "Check.h"

namespace mphost {

namespace {

void loadCycles(CheckContext& c)
{
    // The library this process holds would keep it mapped.
    c.unloadLibrary();
    std::vector<std::string> ended = endStartedProcesses();
    std::string threads = c.threadsLeft();
    double slowest = 0;
    for (int cycle = 0; cycle < c.options.loadCycles && threads.empty(); ++cycle) {
        {
            MpLibrary cycled(c.libraryPath, c.recorder());
            slowest = std::max(slowest, cycled.loadSeconds());
            mp::IMpFactory* factory = cycled.factory();
            for (const ModuleInfo& module : c.description.modules) {
                // A driver of its own for each object, so that a death in its
                // calls leaves them as a script.
                Driver driver(factory, &module, c.recorder());
                driver.run({Call::Verb::Create, Target::A});
                for (const PinInfo& pin : module.pins) {
                    driver.run({Call::Verb::Deliver, Target::A, pin.number, {1, 0, 0, 0}});
                    driver.run({Call::Verb::Announce, Target::A, pin.number});
                }
                driver.run({Call::Verb::Release, Target::A});
            }
        }
        const std::vector<std::string> more = endStartedProcesses();
        ended.insert(ended.end(), more.begin(), more.end());
        threads = c.threadsLeft();
    }
    c.expect(threads.empty(), threads);
    const std::string processes = endedProcessesText(ended);
    if (!processes.empty()) {
        c.warn(processes);
    }
    const std::string slow = slowLoad(slowest);
    if (!slow.empty()) {
        c.warn(slow + ", the slowest of " + std::to_string(c.options.loadCycles) + " loads");
    }
}

}  // namespace

std::vector<CheckRow> loadCycleChecks()
{
    return {
        {"library.load-cycles", "loaded, used and unloaded --cycles times", Scope::Library, loadCycles,
         "loading and unloading the library again and again are not calls a script makes"},
    };
}

}  // namespace mphost
