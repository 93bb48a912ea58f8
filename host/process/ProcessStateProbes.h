// The probes of the process-state watch: one per item of the state, each
// of which saves the item when the watch is armed, reads it, puts the saved
// one back, and says in words how a reading differs from the saved one.
// Each platform's half lists its own (platformProbes); the floating-point
// state and the C locale are shared.
#pragma once

#include <string>
#include <vector>

namespace mphost::state {

// When a probe is read: after every call; after a call that called one of
// the functions that change its item (where mphost sees them: natively it
// interposes them), and at the ends; or only at load, unload and the end of
// each check, where a reading costs a round trip to a server.
enum class Reading { EveryCall, WhenChanged, AtEnds };

struct Probe {
    const char* what;  // "the current folder"
    Reading reading;
    void (*save)();
    std::string (*read)();
    void (*restore)();
    // The saved reading and the one now, in words ("/a → /b"), with the
    // likely cause where there is one.
    std::string (*describe)(const std::string& saved, const std::string& now);
};

std::vector<Probe> platformProbes();

// Whether a function that changes a WhenChanged item has been called since
// the last time this answered; true where they are not interposed.
bool changersCalled();

// The settings whose changing functions are named in their messages, and
// the one that last changed each ("umask"), or null where none was seen.
enum class Changer { FileMask, StandardDescriptors, Limits, TimerSlack, SignalStack, count };
const char* changedBy(Changer item);

#if !defined(_WIN32)
// The process's settings (ProcessSettings.posix.cpp).
std::vector<Probe> settingProbes();
#endif

// What the function at `address` belongs to, for a handler left behind:
// "a function of MyModules.dll", or "an address no loaded module holds
// (its library was unloaded)".
std::string codeAt(const void* address);

}  // namespace mphost::state
