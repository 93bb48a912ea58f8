// A child's life after the library's last unload, as a host's process lives
// on before it exits: it forks (natively), starts and ends a thread, loads
// and frees a system library, lets timers fire for 100 ms, flushes its
// standard streams, and then exits through its runtime's exit handlers.
// What the library left registered with the process runs then, in code
// that is gone; a crash on the thread making a step is named by the step.
#pragma once

#include "SharedRecord.h"

namespace mphost {

// Makes the steps, each named in the record as the call in progress, and
// leaves the last one, the exit, named until the process ends.
void liveOnAfterTheUnload(SharedRecord& record);

// On the thread making the steps, the crash text of the step in progress
// for `fault` ("segmentation fault"), or null.
const char* afterUnloadCrash(const char* fault);

}  // namespace mphost
