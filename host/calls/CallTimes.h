// How long each call into the library takes, of its own time (CallClock.h), kept by the kind of call for
// the check in progress: a host calls its modules on its GUI thread, and a
// slow call is a frozen screen, a slow creation a patch that opens slowly.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace mphost::timing {

// The kinds of call a host makes most, by the operation a call's name
// begins with; the rest are other.
enum class CallKind { Create, Deliver, Announce, Release, Other };
const char* kindName(CallKind kind);  // "create", ...

// The figures of one kind of call since the last reset.
struct KindFigures {
    CallKind kind = CallKind::Other;
    size_t calls = 0;
    double medianSeconds = 0;
    double slowestSeconds = 0;
    // The slowest call but one in a hundred: its 99th percentile.
    double oneInHundredSeconds = 0;
    double totalSeconds = 0;  // every call of the kind together
    std::string slowestCall;  // "createModuleInstance(\"My OLK TxMemory\", kind 1)"
};

// A call into the library cost it `seconds` (the call observer times each
// by its CallClock: the time it waited for a processor while the machine
// was busy is not the library's); loading and unloading the library are
// not counted.
void record(const std::string& call, double seconds);
// Forgets what was recorded: a check begins.
void reset();
// Each kind that was called since the reset, in the order of CallKind.
std::vector<KindFigures> figures();

}  // namespace mphost::timing
