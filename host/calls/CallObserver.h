// Who hears of every call into a library: the isolation of a child process
// keeps the call in progress, and the session lines so far, where the parent
// can read them after the child dies. The host objects are given one; none
// means nobody listens.
#pragma once

#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "../process/ProcessState.h"
#include "../watch/AllocationWatch.h"
#include "../watch/Ledger.h"
#include "CallClock.h"
#include "CallThreads.h"
#include "CallTimes.h"

namespace mphost {

class CallObserver {
public:
    // The call about to be made, as a person reads it
    // ("deliverPinValue(pin 2, 6 bytes)").
    virtual void beginCall(const std::string& call) = 0;
    virtual void endCall() = 0;

protected:
    ~CallObserver() = default;
};

// An observer that also keeps the session lines of a sequence of calls and
// the script place they come from.
class CallRecorder : public CallObserver {
public:
    virtual void recordLine(const std::string& line) = 0;
    virtual void clearRecord() = 0;
    virtual void setPlace(const std::string& where) = 0;
    // The session lines recorded since the record was cleared; false when
    // they outgrew what the recorder keeps.
    virtual bool recordedLines(std::vector<std::string>& lines) const = 0;
    // The last call begun, as a person reads it.
    virtual std::string lastCall() const = 0;

protected:
    ~CallRecorder() = default;
};

// An exception that left a call into the library. No host expects one: it
// ends a host built with another compiler.
class LibraryThrew : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What the library's calls did since the last take beyond their answers,
// in words: a misuse of its heap first, then a call of the host from a
// thread it was not called on, then a misuse of what it took from the
// system, else a change of the process's state; "" for nothing.
inline std::string takeCallFault()
{
    const std::string heap = watch::takeFault();
    const std::string thread = takeThreadFault();
    const std::string system = watch::takeMisuse();
    const std::string change = state::takeChange();
    return !heap.empty() ? heap : !thread.empty() ? thread : !system.empty() ? system : change;
}

// The end of a check or a script: what is read only then is read, every
// block of the library's checked; `where` names the calls ("the calls of
// module.storm").
inline void checkpointCalls(const std::string& where)
{
    watch::checkpoint(where);
    state::checkpoint(where);
}

// Calls made on several threads at once, all under one name the calling
// thread sets here (registered with the watch first): each call's own name
// would be one record among many, and their times no figure of a kind.
inline thread_local const std::string* callsNamedAs = nullptr;

// Runs call() (one call into the library, answering its result) as the call
// that describe() names: the observer, the allocation watch and the
// process-state watch see it begin and end, it is timed, and an exception
// out of it becomes LibraryThrew naming the call.
template <class Describe, class Call>
auto observed(CallObserver* observer, const Describe& describe, const Call& call) -> decltype(call())
{
    std::string name;
    if (observer != nullptr || watch::watching() || state::watching()) {
        name = callsNamedAs != nullptr ? *callsNamedAs : describe();
        if (observer != nullptr) {
            observer->beginCall(name);
        }
        watch::beginLibraryCall(name);
    }
    callBeginsOnThisThread(name);
    struct Ending {
        CallObserver* observer;
        const std::string& name;
        timing::CallClock clock;
        bool ended = false;
        void end()
        {
            if (!ended) {
                ended = true;
                const double seconds = clock.seconds();
                // The call's figure is recorded once the call is no longer the
                // library's: what recording it allocates is mphost's.
                watch::endLibraryCall();
                callEndsOnThisThread();
                if (!name.empty() && callsNamedAs == nullptr) {
                    timing::record(name, seconds);
                }
                state::afterCall(name);
                if (observer != nullptr) {
                    observer->endCall();
                }
            }
        }
        ~Ending() { end(); }
    } ending{observer, name, {}};
    try {
        return call();
    } catch (...) {
        ending.end();  // what the message takes is the host's
        throw LibraryThrew("threw an exception out of " + describe());
    }
}

// The same for a call made while an object of ours is destroyed, where
// nothing may throw: an exception out of it ends the process, with the call
// still named as the one in progress.
template <class Describe, class Call>
void observedInDestructor(CallObserver* observer, const Describe& describe, const Call& call) noexcept
{
    std::string name;
    try {
        if (observer != nullptr || watch::watching() || state::watching()) {
            name = describe();
            if (observer != nullptr) {
                observer->beginCall(name);
            }
            watch::beginLibraryCall(name);
        }
        callBeginsOnThisThread(name);
        call();
    } catch (...) {
        std::terminate();
    }
    callEndsOnThisThread();
    watch::endLibraryCall();
    state::afterCall(name);
    if (observer != nullptr) {
        observer->endCall();
    }
}

}  // namespace mphost
