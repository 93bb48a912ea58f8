// The inventory of the process's settings: each setting a library can
// change for its host that the system lets a process read back, a row of
// a table (its getter, and its setter to put it back, where there is one),
// taken from the system's own lists (the fields of the proc files and the
// getters of prctl and the scheduler natively; under Windows the getters of
// kernel32 that have a setter) rather than from the faults seen so far. The
// manual's "inventory" lists them, and what is left out and why. Each row
// becomes a probe of the process-state watch, read at the ends (load,
// unload, each check's end): a system call each, too many to make after
// every call.
#pragma once

#include <string>
#include <vector>

#include "ProcessStateProbes.h"

namespace mphost::state {

struct InventoryRow {
    const char* what;     // "the calling thread's nice value"
    const char* setters;  // "setpriority or nice": the calls that change it
    const char* harm;     // what the host then suffers
    std::string (*read)();
    // Puts `saved` back; false where it cannot be (then it is named only).
    bool (*restore)(const std::string& saved);
};

// The rows of this platform.
const std::vector<InventoryRow>& inventoryRows();

// The rows as probes of the watch.
std::vector<Probe> inventoryProbes();

}  // namespace mphost::state
