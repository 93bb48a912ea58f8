// Memory: a host that keeps a library loaded creates, uses and releases its
// objects for hours; whatever a cycle keeps adds up.
#include "../../calls/ProcessCounts.h"
#include "../ValidateOptions.h"
#include "Check.h"

namespace mphost {

namespace {

constexpr int warmUpCycles = 16;
constexpr int measuredCycles = 64;
constexpr size_t growthMargin = size_t{4} << 20;

// Create, deliver a value to every pin, announce every pin, release: on a
// driver of its own, so that a death in it leaves the cycle as a script.
void cycle(CheckContext& c, const ModuleInfo& module)
{
    Driver driver(c.factory(), &module, c.recorder());
    driver.run({Call::Verb::Create, Target::A});
    for (const PinInfo& pin : module.pins) {
        driver.run({Call::Verb::Deliver, Target::A, pin.number, kindInfo(pin.kind).random(c.random)});
    }
    for (const PinInfo& pin : module.pins) {
        driver.run({Call::Verb::Announce, Target::A, pin.number});
    }
    driver.run({Call::Verb::Release, Target::A});
}

void memorySteady(CheckContext& c)
{
    const ModuleInfo& module = c.module();
    for (int i = 0; i < warmUpCycles; ++i) {
        cycle(c, module);
    }
    const size_t before = committedBytes();
    if (before == 0) {
        c.skip("this system does not say how much memory the process holds");
        return;
    }
    for (int i = 0; i < measuredCycles; ++i) {
        cycle(c, module);
    }
    const size_t after = committedBytes();
    if (after > before + growthMargin) {
        // What it keeps would make later checks run out of memory, for this
        // one's sake, and leave scripts that replay to nothing: they run in a
        // new process, and the module's own are skipped (its row says why).
        c.spentProcess = true;
        const size_t grown = after - before;
        c.fail("the process grew by " + std::to_string(grown >> 10) + " KiB over " + std::to_string(measuredCycles) +
               " cycles of create, deliver, announce and release, " + std::to_string((grown / measuredCycles) >> 10) +
               " KiB a cycle (allowed: " + std::to_string(growthMargin >> 20) + " MiB in all)");
    }
}

// Handles (file descriptors natively) across a warm-up and two windows of
// cycles: growth in both is kept per object.
void handlesSteady(CheckContext& c)
{
    const ModuleInfo& module = c.module();
    for (int i = 0; i < warmUpCycles; ++i) {
        cycle(c, module);
    }
    const size_t before = openHandles();
    if (before == 0) {
        c.skip("this system does not say how many handles the process holds");
        return;
    }
    constexpr int window = 32;
    for (int i = 0; i < window; ++i) {
        cycle(c, module);
    }
    const size_t middle = openHandles();
    for (int i = 0; i < window; ++i) {
        cycle(c, module);
    }
    const size_t after = openHandles();
    if (middle > before && after > middle) {
        const size_t kept = after - middle;
        c.fail(kept % window == 0
                   ? "keeps " + std::to_string(kept / window) + (kept == window ? " handle" : " handles") +
                         " per object"
                   : "keeps " + std::to_string(kept) + " handles over " + std::to_string(window) + " objects");
    }
}

}  // namespace

std::vector<CheckRow> growthChecks()
{
    return {
        {"module.memory-steady", "creating, using and releasing objects does not make the process grow", Scope::Module,
         memorySteady,
         "the growth shows only over many cycles, measured in the process, which a script does not measure",
         "the module keeps memory (module.memory-steady): its later checks would run out of it"},
        {"module.handles-steady", "creating, using and releasing objects does not leave handles open", Scope::Module,
         handlesSteady,
         "handles kept show only over many cycles, counted in the process, which a script does not count"},
    };
}

}  // namespace mphost
