// Natively a library's start-up is its static constructors only, and a
// fault there is named by the call that loaded it.
#include "StartupPlaces.h"

namespace mphost {

void watchStartupPlaces()
{}

const char* startupPlaceOf(uintptr_t)
{
    return nullptr;
}

}  // namespace mphost
