// The sanitized builds: the sanitizers interpose the functions that change
// the costly items of the process state themselves, so those items are read
// after every library call.
#include "ProcessStateProbes.h"

namespace mphost::state {

bool changersCalled()
{
    return true;
}

const char* changedBy(Changer /*item*/)
{
    return nullptr;
}

}  // namespace mphost::state
