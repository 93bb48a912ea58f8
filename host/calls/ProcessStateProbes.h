// The probes of the process-state watch: one per item of the state, each
// of which saves the item when the watch is armed, reads it, puts the saved
// one back, and says in words how a reading differs from the saved one.
// Each platform's half lists its own (platformProbes); the floating-point
// state and the C locale are shared.
#pragma once

#include <string>
#include <vector>

namespace mphost::state {

struct Probe {
    const char* what;  // "the current folder"
    bool deep;         // read only at load, unload and the end of checks
    void (*save)();
    std::string (*read)();
    void (*restore)();
    // The saved reading and the one now, in words ("/a → /b"), with the
    // likely cause where there is one.
    std::string (*describe)(const std::string& saved, const std::string& now);
};

std::vector<Probe> platformProbes();

// What the function at `address` belongs to, for a handler left behind:
// "a function of MyModules.dll", or "an address no loaded module holds
// (its library was unloaded)".
std::string codeAt(const void* address);

}  // namespace mphost::state
