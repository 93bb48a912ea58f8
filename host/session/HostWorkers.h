#pragma once

#include <functional>
#include <vector>

#include "../../interfaces/IMpFactory.h"
#include "../calls/CallObserver.h"
#include "../format/PinDescription.h"

namespace mphost {

// A host starts threads of its own all the time, and they call into the
// library and end at their own time: before the unload one thread calls the
// factory and ends while the library is loaded, and another calls it and
// ends only after the unload, as the host thread that made the checks'
// calls does. The library's start and end of a thread (DllMain's thread
// attach and detach) and the destructors of thread-local values it put on
// them run then, both while it is there and once it is gone.
// `factory` answers the loaded library's factory (it may throw, as a
// library that does not load does); `unload` unloads it.
void unloadAsAHostDoes(const std::function<mp::IMpFactory*()>& factory, const std::vector<const ModuleInfo*>& modules,
                       CallRecorder* recorder, const std::function<void()>& unload);

}  // namespace mphost
