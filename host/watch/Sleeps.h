// What the library's threads slept, as they asked to sleep. Under Wine a
// sleep first yields its processor and then sleeps to the deadline it set,
// so on a busy machine the wait for a processor lies inside the sleep: a
// clock that leaves the waits out would count such a sleep short. The call
// clock counts a call at least what it slept.
#pragma once

#include <cstdint>

namespace mphost::watch {

// Nanoseconds the calling thread has slept in the library's sleeps since it
// started, each at most what it asked for; 0 where a sleep is not hooked
// (natively a sleep blocks at once, and the waits are only after it).
int64_t sleptNanoseconds();

}  // namespace mphost::watch
