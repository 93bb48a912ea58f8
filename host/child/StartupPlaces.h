// Where in its start-up or clean-up a DLL's code ran when it faulted. The
// loader runs a DLL's TLS callbacks, then its entry point; the C runtime's
// entry runs the static constructors, then DllMain (at the unload DllMain,
// then the static destructors and atexit functions). Each TLS callback and
// the entry point of a DLL that is not Windows' own is called through a
// thunk that notes it; inside the entry, the stack tells DllMain (called
// with the DLL's handle and the reason) from the runtime's walk of its
// table of constructors or destructors (a call through a pointer).
#pragma once

#include <cstdint>

namespace mphost {

// From here on, each DLL the system loads is watched as it loads.
void watchStartupPlaces();

// The place of a fault on this thread with its stack at `stack`, while a
// DLL was attached or detached: "a TLS callback", "DllMain", "a static
// constructor", "a static destructor or an atexit function"; null where
// none of them ran (and natively).
const char* startupPlaceOf(uintptr_t stack);

}  // namespace mphost
