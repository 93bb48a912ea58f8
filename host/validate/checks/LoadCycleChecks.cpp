// The library loaded, used and unloaded again and again, as hosts do when
// a patch is opened and closed.
#include "../ValidateOptions.h"
#include "Check.h"

namespace mphost {

namespace {

void loadCycles(CheckContext& c)
{
    // The library this process holds would keep it mapped.
    c.unloadLibrary();
    double slowest = 0;
    for (int cycle = 0; cycle < c.options.loadCycles; ++cycle) {
        MpLibrary cycled(c.libraryPath, c.recorder());
        slowest = std::max(slowest, cycled.loadSeconds());
        mp::IMpFactory* factory = cycled.factory();
        for (const ModuleInfo& module : c.description.modules) {
            RecordingPinHost host;
            ModuleObject object(factory, utf8ToUtf16(module.id), &host, c.recorder());
            for (const PinInfo& pin : module.pins) {
                object.deliverBytes(pin.number, {1, 0, 0, 0});
                object.announce(pin.number);
            }
        }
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
        {"library.load-cycles", "loaded, used and unloaded --cycles times", Scope::Library, loadCycles},
    };
}

}  // namespace mphost
