// Memory: a host that keeps a library loaded creates, uses and releases its
// objects for hours; whatever a cycle keeps adds up.
#include <algorithm>

#include "../../process/ProcessCounts.h"
#include "../../watch/AllocationWatch.h"
#include "../ValidateOptions.h"
#include "Check.h"
#include "GrowthVerdicts.h"

namespace mphost {

std::string memoryGrowth(const std::array<size_t, 3>& bytes)
{
    // Over both windows: a process that grows a little in each grows past
    // the margin in time all the same.
    if (bytes[2] <= bytes[0] + growthMargin) {
        return "";
    }
    const size_t grown = bytes[2] - bytes[0];
    const int cycles = 2 * growthWindowCycles;
    return "the process grew by " + std::to_string(grown >> 10) + " KiB over " + std::to_string(cycles) +
           " cycles of create, deliver, announce and release, " + std::to_string((grown / cycles) >> 10) +
           " KiB a cycle (allowed: " + std::to_string(growthMargin >> 20) + " MiB in all)";
}

std::string handleGrowth(const std::array<size_t, 3>& handles)
{
    // Growth in both windows is kept per object; in one only, a pool that
    // filled or a handle opened once.
    if (handles[1] <= handles[0] || handles[2] <= handles[1]) {
        return "";
    }
    const size_t kept = handles[2] - handles[1];
    const auto counted = [](size_t n) { return std::to_string(n) + (n == 1 ? " handle" : " handles"); };
    return kept % growthWindowCycles == 0
               ? "keeps " + counted(kept / growthWindowCycles) + " per object"
               : "keeps " + counted(kept) + " over " + std::to_string(growthWindowCycles) + " objects";
}

namespace {

void memorySteady(CheckContext& c)
{
    // What the quarantine holds back is not the library's.
    const auto bytes = measureWindows(c, growthWarmUpCycles, growthWindowCycles, [] {
        const size_t committed = committedBytes();
        return committed == 0 ? 0 : committed - std::min(committed - 1, watch::quarantinedBytes());
    });
    if (bytes[0] == 0) {
        c.skip("this system does not say how much memory the process holds");
        return;
    }
    const std::string grown = memoryGrowth(bytes);
    if (!grown.empty()) {
        // What it keeps would make later checks run out of memory, for this
        // one's sake, and leave scripts that replay to nothing: they run in a
        // new process, and the module's own are skipped (its row says why).
        c.spentProcess = true;
        c.fail(grown);
    }
}

void handlesSteady(CheckContext& c)
{
    const auto handles = measureWindows(c, growthWarmUpCycles, growthWindowCycles, openHandles);
    if (handles[0] == 0) {
        c.skip("this system does not say how many handles the process holds");
        return;
    }
    const std::string kept = handleGrowth(handles);
    c.expect(kept.empty(), kept);
}

}  // namespace

std::vector<CheckRow> growthChecks()
{
    return {
        {"module.memory-steady", "creating, using and releasing objects does not make the process grow", Scope::Module,
         memorySteady,
         Explanation{
             std::string("Creating, using and releasing objects does not make the process grow: ") +
                 std::to_string(2 * growthWindowCycles) + " cycles after a warm-up of " +
                 std::to_string(growthWarmUpCycles) + " may not grow it by more than " +
                 std::to_string(growthMargin >> 20) + " MiB.",
             std::string("A host keeps a library loaded for hours and creates its objects again and again; what each "
                         "cycle keeps adds up until the host runs out of memory."),
             std::string("The process's committed memory is read after the warm-up and after each of two windows of "
                         "cycles of create, a delivery of every pin, an announce of every pin and release; what the "
                         "heap watch's quarantine holds back is not counted."),
             std::string("Growth smaller than the margin, and growth that needs more cycles to show."),
             std::string(
                 "\"the process grew by\": a cache keyed by object that is never emptied, or memory kept per delivery. "
                 "A module that fails it has its later checks skipped, and the checks after it run in a new child.")},
         "the growth shows only over many cycles, measured in the process, which a script does not measure",
         "the module keeps memory (module.memory-steady): its later checks would run out of it"},
        {"module.handles-steady", "creating, using and releasing objects does not leave handles open", Scope::Module,
         handlesSteady,
         Explanation{std::string("Creating, using and releasing objects does not leave handles open: file descriptors "
                                 "natively, handles on Windows."),
                     std::string("A process has a bound of handles; a module that keeps one per object makes the host "
                                 "fail to open files after a long session."),
                     std::string("Handles are counted after a warm-up and after each of two windows of cycles; growth "
                                 "in both windows fails it. On Windows the handle values are probed one by one, since "
                                 "GetProcessHandleCount answers 0 under Wine."),
                     std::string("Handles kept per delivery of values this check does not send."),
                     std::string("\"keeps 1 handle per object\": a file, event or thread handle opened in the "
                                 "constructor and not closed in the destructor.")},
         "handles kept show only over many cycles, counted in the process, which a script does not count"},
    };
}

}  // namespace mphost
