// What a library allocates, watched block by block: what its objects keep
// after they are released, and what it does when an allocation fails, as
// it does in a 32-bit host short of address space.
#include "../../watch/AllocationWatch.h"
#include "../ValidateOptions.h"
#include "Check.h"

namespace mphost {

namespace {

// The most runs of the sequence, each with one allocation failing.
constexpr size_t mostFailureRuns = 100;

// "1 block (64 bytes) per object" or "3 blocks (96 bytes) over 16 objects"
std::string perObject(size_t blocks, size_t bytes)
{
    const auto counted = [](size_t n, const char* one, const char* many) {
        return std::to_string(n) + (n == 1 ? one : many);
    };
    if (blocks % windowCycles == 0) {
        return counted(blocks / windowCycles, " block (", " blocks (") + std::to_string(bytes / windowCycles) +
               " bytes) per object";
    }
    return counted(blocks, " block (", " blocks (") + std::to_string(bytes) + " bytes) over " +
           std::to_string(windowCycles) + " objects";
}

// Blocks made in each window and still allocated after both: a cache made
// once, or one that holds the last object's, keeps nothing of both.
void noLeaks(CheckContext& c)
{
    if (!watch::available()) {
        c.skip(watch::unavailableReason());
        return;
    }
    const auto blocks = measureWindows(c, warmUpCycles, windowCycles, watch::nextBlock);
    const std::vector<watch::KeptBlocks> keptFirst = watch::keptSince(blocks[0], blocks[1]);
    const std::vector<watch::KeptBlocks> keptSecond = watch::keptSince(blocks[1], blocks[2]);
    if (keptFirst.empty() || keptSecond.empty()) {
        return;
    }
    size_t keptBlocks = 0;
    size_t keptBytes = 0;
    for (const watch::KeptBlocks& kept : keptSecond) {
        keptBlocks += kept.blocks;
        keptBytes += kept.bytes;
    }
    c.fail("keeps " + perObject(keptBlocks, keptBytes) + ", allocated in " + keptSecond[0].call +
           (keptSecond.size() > 1 ? " and " + std::to_string(keptSecond.size() - 1) + " other calls" : ""));
}

// One run of the sequence with the library's `nth` allocation in call
// `failing` failing, on a freshly loaded library: every answer a result
// code, no exception out of it, nothing kept of a call that failed, after
// a failed create a new one, after any other failed call the later ones
// answering result codes and sending only values that fit their pins.
Replay withFailure(CheckContext& c, size_t failing, uint64_t nth, bool& unscripted)
{
    return [&c, failing, nth, &unscripted](const std::vector<Call>& calls,
                                           std::vector<std::string>* script) -> std::string {
        c.unloadLibrary();
        const ModuleInfo& module = c.module();
        Driver driver(c.factory(), &module, c.recorder());
        const std::string when = " when its " + watch::ordinal(nth) + " allocation failed";
        // What a call that failed keeps, held against it only when the same
        // failure keeps it again: a runtime sets some things up once, on
        // its first failure (an unwinder's tables, say), and keeps them.
        const auto keptAgain = [&](const Call& call, uint64_t before) -> std::string {
            if (watch::keptText(before, watch::nextBlock()).empty()) {
                return "";
            }
            const uint64_t again = watch::nextBlock();
            driver.run(Call::failAllocation(static_cast<int32_t>(nth)));
            bool failedAgain = true;
            try {
                failedAgain = driver.run(call).answer != mp::MP_RESULT_OK;
            } catch (const CreationFailed&) {
            }
            // A call that did not fail again keeps what it made for its work;
            // what one that did keeps again is the library's, without what
            // the runtime set up once.
            const std::string keptThen = watch::keptText(again, watch::nextBlock());
            return failedAgain ? keptThen : "";
        };
        for (size_t i = 0; i < calls.size(); ++i) {
            const Call& call = calls[i];
            if (script != nullptr) {
                script->push_back(driver.line(call));
            }
            const uint64_t before = watch::nextBlock();
            Outcome outcome;
            try {
                outcome = driver.run(call);
            } catch (const LibraryThrew& error) {
                throw LibraryThrew(error.what() + (i == failing + 1 ? when : ""));
            } catch (const CreationFailed&) {
                if (i != failing + 1) {
                    throw;
                }
                const std::string kept = keptAgain(call, before);
                if (!kept.empty()) {
                    std::string failure = "after `" + driver.line(call) + "`, which failed";
                    failure += when + ": it ";
                    return failure + kept;
                }
                // A host tries again.
                if (script != nullptr) {
                    script->push_back(driver.line(call));
                }
                driver.run(call);
                continue;
            }
            const auto what = [&] {
                return "after `" + driver.line(call) + "`" + (i == failing + 1 ? when : "") + ": ";
            };
            const bool answers = call.verb == Call::Verb::Deliver || call.verb == Call::Verb::Announce;
            if (answers && !isResultCode(outcome.answer)) {
                return what() + "the answer " + std::to_string(outcome.answer) + " is not a result code";
            }
            if (i == failing + 1 && answers && outcome.answer != mp::MP_RESULT_OK) {
                const std::string kept = keptAgain(call, before);
                if (!kept.empty()) {
                    unscripted = true;
                    return what() + "it answered " + resultWord(outcome.answer) + " and " + kept;
                }
            }
            for (const Transmission& t : outcome.sent) {
                const std::string why = misfit(module, t);
                if (!why.empty()) {
                    return what() + "it " + why;
                }
            }
        }
        return "";
    };
}

// The library's allocations on the calling thread in each call of the
// sequence, counted on a freshly loaded library.
std::vector<uint64_t> allocationsPerCall(CheckContext& c, const std::vector<Call>& calls)
{
    c.unloadLibrary();
    Driver driver(c.factory(), &c.module(), c.recorder());
    std::vector<uint64_t> counts;
    for (const Call& call : calls) {
        watch::failAllocation(0);
        driver.run(call);
        counts.push_back(watch::allocationsOnCallingThread());
    }
    return counts;
}

void allocationFailures(CheckContext& c)
{
    if (!watch::available()) {
        c.skip(watch::unavailableReason());
        return;
    }
    // Each run loads the library afresh: one that leaves a thread behind
    // would have it run in code that is gone.
    const std::string threads = c.unloadAfterUse();
    if (!threads.empty()) {
        c.skip("it cannot be loaded afresh for each run: " + threads + " (library.load-cycles fails on it)");
        return;
    }
    const std::vector<Call> calls = objectCycle(c);
    const std::vector<uint64_t> counts = allocationsPerCall(c, calls);
    size_t runs = 0;
    for (size_t i = 0; i < calls.size() && runs < mostFailureRuns && !c.failed(); ++i) {
        for (uint64_t nth = 1; nth <= counts[i] && runs < mostFailureRuns && !c.failed(); ++nth, ++runs) {
            std::vector<Call> failing = calls;
            failing.insert(failing.begin() + static_cast<std::ptrdiff_t>(i),
                           Call::failAllocation(static_cast<int32_t>(nth)));
            // Nothing to shrink: the count of allocations holds for these calls.
            bool unscripted = false;
            if (!c.passes(failing, failing.size(), withFailure(c, i, nth, unscripted)) && unscripted) {
                // A script answers for each call's answer; what a call that
                // answered FAIL kept, it does not count.
                c.script.clear();
                c.warn("no reproducer: a script does not count the blocks a call that answered FAIL keeps");
            }
        }
    }
    // The library the later checks use is loaded afresh.
    c.unloadLibrary();
}

}  // namespace

std::vector<CheckRow> allocationChecks()
{
    return {
        {"module.no-leaks", "objects released keep no block the library allocated for them", Scope::Module, noLeaks,
         Explanation{
             std::string("Objects released keep no block the library allocated for them."),
             std::string(
                 "A block kept for every object is memory the host never gets back; over a long session it runs out."),
             std::string("Through the allocation watch (the manual tells it): a warm-up of ") +
                 std::to_string(warmUpCycles) + " cycles, then two windows of " + std::to_string(windowCycles) +
                 " cycles of create, a delivery of every pin, an announce of every pin and release; blocks made in a "
                 "window and still allocated after it, in both windows, fail it.",
             std::string("An allocator of the library's own, direct system calls, an allocator found with "
                         "GetProcAddress, and a cache that grows for ever but slowly. Skipped under the sanitizers."),
             std::string("\"keeps 1 block (64 bytes) per object, allocated in createModuleInstance\": a member freed "
                         "in no destructor, or a destructor not virtual where an object is deleted through its base.")},
         "a leak shows in the blocks still allocated after many cycles, which a script does not count"},
        {"module.allocation-failures",
         "each allocation of create, deliveries, announces and release failing in turn is survived (at most 100)",
         Scope::Module, allocationFailures,
         Explanation{
             std::string("Each allocation the library makes in create, the deliveries, the announces and release is "
                         "made to fail in turn (at most ") +
                 std::to_string(mostFailureRuns) +
                 " runs a module), and the library survives it: it answers a result code, lets no exception out, keeps "
                 "none of the failed call's blocks, and works on.",
             std::string("Hosts run for hours on machines that run out of memory; a library that crashes or throws "
                         "when an allocation fails takes the host down with it."),
             std::string("The sequence is run once to count the library's allocations on the calling thread, then once "
                         "for each of them, each on a freshly loaded library, with that allocation answering null at "
                         "the C allocator (the library's runtime then raises what it raises)."),
             std::string("Allocations on threads of the library's own on Windows, and allocators the watch does not "
                         "see. Skipped under the sanitizers."),
             std::string("\"threw an exception out of\": std::bad_alloc let out of a call; catch it at the boundary "
                         "and answer FAIL. \"kept 1 block\": a block allocated before the one that failed and not "
                         "freed on the way out. \"crashed\": a malloc whose null answer is used unchecked.")}},
    };
}

}  // namespace mphost
