// What a library leaves in the process it shares with its host, watched at
// every call boundary: the floating-point control state of the calling
// thread, the C locale, the current folder, the environment, the crash
// handlers and signal mask (natively), the unhandled-exception filter, the
// C runtime's abort handler, the DLL folder and the standard handles (on
// Windows), and, read only at the ends of loading, unloading and checks
// since they cost more, the thread's scheduling, the error mode and the
// console's code pages. A change is kept, in words, with the call that made
// it, and the state is put back at once, so that one change fails one
// check and mphost's own work goes on in the state it started with.
//
// The state is a table of probes, one per item, each able to read, compare,
// describe and restore its item. What it cannot see: vectored exception
// handlers, fiber-local callbacks, atexit handlers, and state of a C
// runtime other than mphost's own (a library on another runtime changes
// that runtime's locale, which the host's own runtime does not share).
#pragma once

#include <cstddef>
#include <string>

namespace mphost::state {

// Starts watching in a process of mphost's that calls a library: the state
// now is the one every call must leave. Other processes never pay for it.
void arm();
bool watching();

// After a call into the library, on the thread that made it: a change from
// the armed state is kept (the first until taken) and the state put back.
// Changes while the library loads or unloads are put back in silence
// unless reportLoads() is on: they belong to the check that looks for them.
void afterCall(const std::string& call);
// The end of a check: the items that cost more are compared too; `where`
// names the calls they were made in ("the calls of module.storm").
void checkpoint(const std::string& where);
void reportLoads(bool report);
// The change kept since the last take, in words, or "".
std::string takeChange();

#if !defined(_WIN32)
// The alternate signal stack mphost's crash handlers run on, set on the
// calling thread: the only one no library's change puts there.
void knownSignalStack(void* base, size_t size);
#endif

// In words, for the values a probe shows: "0x9FC0 (flush to zero,
// denormals are zero, rounding to nearest, no exception unmasked)".
std::string mxcsrWords(unsigned value);
std::string x87Words(unsigned value);

}  // namespace mphost::state
