// A page heap for each module, in a process of its own: every block the
// library makes while the module is created, given each pin, stormed and
// released ends where its pages end, with an inaccessible page after it,
// and a freed block's pages are inaccessible while it is quarantined. A
// read or write past a block or after its free faults at once, and the
// crash is named with the block. Outside this check the blocks are guarded
// by bytes, which shows a write past them or into them once freed, but
// not a read.
#include <algorithm>

#include "../../watch/AllocationWatch.h"
#include "../ValidateOptions.h"
#include "Check.h"

namespace mphost {

namespace {

constexpr int heapCycles = 3;
constexpr int heapStormCalls = 300;

void heapUse(CheckContext& c)
{
    if (!watch::available()) {
        c.skip(watch::unavailableReason());
        return;
    }
    // What the page heap holds stays with this process.
    c.spentProcess = true;
    std::vector<Call> calls = {{Call::Verb::PageHeap, Target::Factory}};
    for (int cycle = 0; cycle < heapCycles; ++cycle) {
        const std::vector<Call> objectCalls = objectCycle(c);
        calls.insert(calls.end(), objectCalls.begin(), objectCalls.end());
    }
    const std::vector<Call> storm = stormOn(c, std::min(heapStormCalls, c.options.rounds));
    calls.insert(calls.end(), storm.begin(), storm.end());
    const bool passed = c.passes(calls, 1, c.engine().storm(c.module()));
    watch::usePageHeap(false);
    const uint64_t passedOver = watch::pageHeapPassedOver();
    if (passed && passedOver != 0) {
        c.warn(std::to_string(passedOver) + " of the library's blocks were past what the page heap holds, and were "
                                            "guarded by bytes only");
    }
}

}  // namespace

std::vector<CheckRow> heapChecks()
{
    return {
        {"module.heap-use", "no read or write past a block or after its free, under a page heap", Scope::Module,
         heapUse,
         Explanation{
             std::string(
                 "No read or write past a block the library allocated, and none after its free, under a page heap."),
             std::string("A read past a block or after its free reads another object's data; a write corrupts it. In a "
                         "host they crash later at a random place, or not at all until a user's machine."),
             std::string("In a child of its own, the page heap (the manual tells it) is turned on, then the module is "
                         "created, given every pin, announced and released ") +
                 std::to_string(heapCycles) + " times, and stormed with " + std::to_string(heapStormCalls) +
                 " calls. Every block ends where its pages end, with an inaccessible page after it; a freed block's "
                 "pages are inaccessible while it is quarantined.",
             std::string("A read past a block by less than its alignment slack (which the guard bytes check only for "
                         "writes), blocks past the page heap's bound (a warning says how many), a read of freed memory "
                         "after it left the quarantine, and allocators the watch does not see."),
             std::string("\"read at offset N of a M-byte block freed in release()\": a pointer kept to an object after "
                         "it was released (a last-object cache, a callback list not cleaned). \"past its end\": a loop "
                         "bound off by one, or a terminator written past a copy. The faults the heap watch finds in "
                         "every check (a write past a block, a write after a free, a double free) are told by "
                         "--explain heap.misuse.")},
         nullptr, nullptr, true},
    };
}

}  // namespace mphost
