#include "CallClock.h"

#include <cstdlib>

namespace mphost::timing {

int64_t waitedOfSchedstat(char* text, long length)
{
    if (length <= 0) {
        return -1;
    }
    text[length] = '\0';
    char* end = nullptr;
    std::strtoll(text, &end, 10);  // the time it ran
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
