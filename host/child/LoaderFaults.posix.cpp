#include "LoaderFaults.h"

namespace mphost {

// The crash handlers see a fault while the library loads or unloads.
void watchLoaderFaults(SharedRecord&)
{}

}  // namespace mphost
