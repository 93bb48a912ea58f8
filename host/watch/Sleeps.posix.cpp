// Natively a sleep blocks at once, and waits for a processor only once it
// is over: nothing is hooked.
#include "Sleeps.h"

namespace mphost::watch {

int64_t sleptNanoseconds()
{
    return 0;
}

}  // namespace mphost::watch
