#include "CallThreads.h"

#include <mutex>

#include "../watch/AllocationWatch.h"

namespace mphost {

namespace {

thread_local bool callingHere = false;

std::mutex lock;
std::string lastCall;  // the call begun last, on whichever thread
std::string fault;

}  // namespace

void callBeginsOnThisThread(const std::string& call)
{
    callingHere = true;
    if (call.empty()) {
        return;  // nobody names calls here: nothing to say later
    }
    const watch::HostCode host;  // what the copy allocates is mphost's
    const std::lock_guard<std::mutex> guard(lock);
    lastCall = call;
}

void callEndsOnThisThread()
{
    callingHere = false;
}

bool callingOnThisThread()
{
    return callingHere;
}

void hostCalled(const std::string& what)
{
    if (callingHere) {
        return;
    }
    const watch::HostCode host;
    const std::lock_guard<std::mutex> guard(lock);
    if (fault.empty()) {
        fault = what + " from a thread of its own, not the thread mphost called " +
                (lastCall.empty() ? std::string("it") : lastCall) +
                " on: a GUI module calls its host on the host's thread";
    }
}

std::string takeThreadFault()
{
    const std::lock_guard<std::mutex> guard(lock);
    std::string taken;
    taken.swap(fault);
    return taken;
}

}  // namespace mphost
