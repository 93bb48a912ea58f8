#include "CallClock.h"

#include <cstdlib>
#include <cstring>

namespace mphost::timing {

int64_t waitedOfSchedstat(const char* text, long length)
{
    // On the stack: it is read inside the library's calls, whose
    // allocations are the library's.
    char figures[96];
    if (length <= 0 || length >= static_cast<long>(sizeof(figures))) {
        return -1;
    }
    std::memcpy(figures, text, static_cast<size_t>(length));
    figures[length] = '\0';
    char* end = nullptr;
    std::strtoll(figures, &end, 10);  // the time it ran
    const char* waitedAt = end;
    const long long waited = std::strtoll(waitedAt, &end, 10);
    return end != waitedAt && waited >= 0 ? waited : -1;
}

int64_t waitedNanoseconds()
{
    // The figure as last read, and the count of switches read before it.
    thread_local int64_t switchesThen = -1;
    thread_local int64_t waitedThen = -1;
    const int64_t switches = contextSwitches();
    if (switches < 0) {
        return readWaitedNanoseconds();
    }
    if (switches != switchesThen || waitedThen < 0) {
        waitedThen = readWaitedNanoseconds();
        switchesThen = switches;
    }
    return waitedThen;
}

bool waitsKnown()
{
    static const bool known = waitedNanoseconds() >= 0;
    return known;
}

}  // namespace mphost::timing
