// What the process holds beyond memory, counted as the operating system
// sees it: open handles (file descriptors natively), threads, and the
// processes it started (natively its children, which a reaper inherits; on
// Windows its descendants by parent id, inside the job mphost gives it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace mphost {

// The handles this process has open (file descriptors natively); 0 where
// they cannot be counted.
size_t openHandles();

// The threads this process runs.
size_t runningThreads();

// Makes this process inherit the processes its children leave behind
// (natively a child subreaper); nothing on Windows, where a job holds them.
void becomeReaper();

// Starts, in the process that starts mphost's children, what the system
// starts once for all the programs of a session and for no library: under
// Wine its desktop process, which Wine starts at the first use of the
// desktop or a device context, as a child of the process that used it.
// Started here first, it is a child of none of mphost's children, and
// whatever descends from this process now is mphost's own, never among the
// processes a library started. Once a process; nothing where the system
// keeps such processes itself.
void startSessionProcesses();

// Ends every process this one started, and those they started, and says
// which: "pid 4242, mphost". Processes of mphost's own are not among them:
// only the child that runs a library calls this, and it starts none, or
// mphost with the library in its own process, whose own are those
// startSessionProcesses found.
std::vector<std::string> endStartedProcesses();

// One process as the system's snapshot lists it.
struct ProcessEntry {
    uint32_t id;
    uint32_t parent;
    uint64_t created;  // when, in the system's units; 0 when it cannot be asked
};

// Every process as the system's snapshot lists it, its creation time not
// asked (0). Windows only: natively the processes are read from /proc.
std::vector<ProcessEntry> processSnapshot();

// The processes `root` (created at rootCreated) started, and those they
// started, by parent id. A parent id outlives its process and is given
// again: a process is a child only when it was created after the parent
// that has its id now, or the system's own services, started by a process
// long gone whose id a child of mphost got, would be taken for its own.
// With `createdOf`, a process's creation time is asked of it, and only for
// a process whose parent id is one found so far (asking opens the process).
std::vector<uint32_t> descendantsOf(uint32_t root, uint64_t rootCreated, const std::vector<ProcessEntry>& processes,
                                    const std::function<uint64_t(uint32_t id)>& createdOf = nullptr);

// "the library started 1 process (pid 4242, mphost) still running when it
// was unloaded; mphost ended it", or "" for none.
std::string endedProcessesText(const std::vector<std::string>& ended);

}  // namespace mphost
