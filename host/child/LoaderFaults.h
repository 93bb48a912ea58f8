// Faults in a library's code while the system loads or unloads it (its
// DllMain, its static constructors and destructors). The Windows loader
// catches them and goes on, or fails the load with a bare error number, so
// that the library's start-up or clean-up is lost without a word: a
// vectored handler sees them first and ends the child as a crash of the
// call that loaded or unloaded the library, naming the exception, where it
// was and the phase. Natively such a fault is a signal like any other, and
// nothing is added.
#pragma once

#include "SharedRecord.h"

namespace mphost {

void watchLoaderFaults(SharedRecord& record);

#if defined(_WIN32)
// The name of a fault of the processor ("access violation"), or null for
// any other exception code: C++ exceptions (Microsoft's 0xE06D7363, GCC's
// 0x20474343) a library throws and catches itself, and the informational
// codes of thread naming and debug output.
const char* processorFaultName(unsigned long code);
#endif

}  // namespace mphost
