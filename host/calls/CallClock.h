// The time a call costs the library: the time it took less the time its
// thread waited for a processor meanwhile. A call that sleeps, spins or
// waits for something of its own costs what it takes; one that waited
// because the machine was busy with other work costs only what it ran.
// What a thread waited is the scheduler's own figure, read back from the
// system (natively, and under Wine on Linux, where the Windows threads are
// the system's); where it is not told, a call's time is its wall time.
#pragma once

#include <chrono>
#include <cstdint>

#include "../watch/Sleeps.h"

namespace mphost::timing {

// Nanoseconds the calling thread has waited, ready to run, for a processor
// since it started; -1 where the system does not tell. The figure grows
// only when the thread is switched back in, so it is read again only after
// the thread's count of switches moved: most calls cost two counts.
int64_t waitedNanoseconds();

// The platform's halves: the figure itself, read from the system (-1 where
// it is not told), and the calling thread's count of switches off its
// processor, voluntary or not (-1 where it is not told).
int64_t readWaitedNanoseconds();
int64_t contextSwitches();

// The waited figure of Linux's schedstat text ("run ns, waited ns,
// slices"), `length` bytes of `text`, which has room for one more (its
// terminator); -1 when it is not one.
int64_t waitedOfSchedstat(char* text, long length);

// Whether the system tells what a thread waited: the times of calls are
// then the library's own, and mphost judges them.
bool waitsKnown();

// Measures one call from its construction to seconds().
class CallClock {
public:
    CallClock()
        : waitedBefore(waitedNanoseconds()), sleptBefore(watch::sleptNanoseconds()),
          began(std::chrono::steady_clock::now())
    {}
    // The library's own time since construction (its wall time where the
    // waits are not told), and at least what it slept.
    double seconds() const
    {
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        const int64_t waitedAfter = waitedBefore < 0 ? -1 : waitedNanoseconds();
        if (waitedAfter < waitedBefore) {
            return wall;
        }
        const double own = wall - static_cast<double>(waitedAfter - waitedBefore) * 1e-9;
        const double slept = static_cast<double>(watch::sleptNanoseconds() - sleptBefore) * 1e-9;
        return own > slept ? own : slept < wall ? slept : wall;
    }

private:
    int64_t waitedBefore;
    int64_t sleptBefore;
    std::chrono::steady_clock::time_point began;
};

}  // namespace mphost::timing
