// What the library leaves in the process it shares with the host: every
// call's changes fail the check they happen in (the process-state watch);
// what it changes while it loads and unloads belongs to this check alone,
// since every child loads the library again and some checks load it many
// times.
#include "../../process/ProcessCounts.h"
#include "../../process/ProcessState.h"
#include "../ValidateOptions.h"
#include "Check.h"

namespace mphost {

namespace {

// A value of every kind's first bytes: what an object's pins are given.
const Bytes someValue = {1, 0, 0, 0};

// Why the library cannot be unloaded here, or "": threads it started
// would run code that is gone.
std::string threadsRunning(const CheckContext& c)
{
    // The count is taken at the moment of asking, so an answer holds only until the library starts
    // or ends a thread. processState therefore asks before each of its two unloadings.
    const size_t threads = c.libraryThreads();
    // The empty string doubles as the go-ahead to unload. Otherwise the text is a clause without a
    // capital or full stop, because both callers put it after a colon: 2 threads give "the library
    // runs 2 threads of its own, which ...".
    return threads == 0 ? ""
                        : "the library runs " + std::to_string(threads) + (threads == 1 ? " thread" : " threads") +
                              " of its own, which would run code that is gone once it is unloaded "
                              "(library.load-cycles fails on it)";
}

// Goes through one whole life of the library with load reports on: load, one object of each known
// module, unload. The verdict comes last, from the call fault the watch has kept by then.
void processState(CheckContext& c)
{
    // Loaded afresh, so that its start-up runs inside the check.
    const std::string running = threadsRunning(c);
    // Decided before anything is touched: on this way out the library stays loaded and load
    // reports were never turned on.
    if (!running.empty()) {
        c.skip("it cannot be loaded afresh: " + running);
        return;
    }
    // This unloading comes before the reports are turned on, so only the load and unload that
    // follow are made with them on.
    c.unloadLibrary();
    // A guard object, so that reporting goes off again however the function is left, an exception
    // included. As a local of the function it outlives the second unloading and the verdict.
    struct Reported {
        Reported() { state::reportLoads(true); }
        ~Reported() { state::reportLoads(false); }
        // A copy's destructor would turn reporting off while the check still runs.
        Reported(const Reported&) = delete;
        Reported& operator=(const Reported&) = delete;
    } reported;
    // Asked for only once reporting is on, since the library was unloaded above and its loading is
    // part of what is checked. The pointer must not be used after the unloading below.
    mp::IMpFactory* factory = c.factory();
    // With no known modules the loop does nothing, and the check still covers loading and
    // unloading.
    for (const ModuleInfo* module : c.knownModules) {
        // One driver for each module, gone at the end of its round and so before the library is
        // unloaded.
        Driver driver(factory, module, c.recorder());
        driver.run({Call::Verb::Create, Target::A});
        // A module with 3 pins gets 8 calls: create, 3 deliveries each followed by its
        // announcement, and release. One without pins is just created and released.
        for (const PinInfo& pin : module->pins) {
            driver.run({Call::Verb::Deliver, Target::A, pin.number, someValue});
            driver.run({Call::Verb::Announce, Target::A, pin.number});
        }
        // The object must go before the unloading, as its code goes with the library.
        driver.run({Call::Verb::Release, Target::A});
    }
    // Asked again because creating and using the objects may have started threads that did not run
    // at the first question.
    const std::string left = threadsRunning(c);
    if (left.empty()) {
        c.unloadLibrary();
    } else {
        // A warning and not a skip: what loading and the calls changed is still judged below.
        c.warn("the library was not unloaded, so what its unloading changes was not seen: " + left);
    }
    // Taken after the unloading, or a change made there would be missed.
    const std::string change = takeCallFault();
    c.expect(change.empty(), change);
}

}  // namespace

// The row is the only way to processState, which is local to this file.
std::vector<CheckRow> processStateChecks()
{
    // The explanation describes the steps of processState in words, so a change to its loop or its
    // unloading needs the same change here.
    return {
        {"library.process-state", "loading, using and unloading it leave the process's state as it was", Scope::Library,
         processState,
         Explanation{
             std::string(
                 "Loading, using and unloading the library leave the process's state as it was: the floating-point "
                 "control state, the C locale, the current folder, the environment, the crash handlers and signal "
                 "mask, the file-creation mask, and natively the descriptors 0 to 2, the resource limits and the "
                 "thread's timer slack and alternate signal stack, and on Windows the unhandled-exception filter, the "
                 "DLL folder and the standard handles; and every setting of the inventory, which the manual lists: "
                 "the priorities, processors, names, flags and timers a process and its threads can read back."),
             std::string("The library shares its host's process: a changed rounding mode or flush-to-zero changes "
                         "every other plug-in's audio, a changed folder makes the host's relative paths name other "
                         "files, and a replaced crash handler hides the host's own crash reports."),
             std::string("The process-state watch (the manual tells it) reads every item at every call boundary and "
                         "puts it back at once; this check loads the library, creates and uses one object of each "
                         "module and unloads it, with the changes made while loading and unloading reported too. A "
                         "change in any other check's call fails that check."),
             std::string("Vectored exception handlers, fiber-local callbacks, atexit handlers, and state of a C "
                         "runtime other than mphost's own."),
             std::string(
                 "\"MXCSR ... flush to zero, denormals are zero ... as a library built with -ffast-math does\": build "
                 "without -ffast-math (or -Ofast), or save and restore the state. \"the C locale\": setlocale called "
                 "by the library; use a locale object of its own. \"the current folder\": chdir in the library; use "
                 "full paths. \"a function of\" the library as a crash handler: remove it before unloading. \"rounding "
                 "toward zero\": a rounding mode set with fesetround or _controlfp; put it back before returning. "
                 "\"unmasked\": floating-point exceptions unmasked (feenableexcept, _controlfp); leave them masked. "
                 "\"the environment\": setenv, putenv or SetEnvironmentVariable in the library; pass what it needs "
                 "another way. \"SIGPIPE: ... ignored\": signal(SIGPIPE, SIG_IGN) in the "
                 "library; send with MSG_NOSIGNAL on its own sockets instead. \"the calling thread's signal mask\": "
                 "pthread_sigmask or sigprocmask on the host's thread; block signals on threads of its own only. "
                 "\"priority\": SetThreadPriority or pthread_setschedparam on the host's thread; set the priority of "
                 "threads of its own only. \"the file-creation mask\": umask(0) (or _umask) in the library; give "
                 "the permissions to the files it opens instead. \"the standard descriptors\": dup2 over descriptor "
                 "1 (or a close of 0 to 2) to silence the library's prints; print to a file of its own instead. "
                 "\"the resource limits\": setrlimit in the library; leave the host's limits to the host. \"timer "
                 "slack\": prctl(PR_SET_TIMERSLACK) on the host's thread; set it on threads of its own only. "
                 "\"alternate signal stack\": sigaltstack on the host's thread; set it on threads of its own, and "
                 "remove it before they end. A setting of the inventory (\"nice value\", \"priority class\", "
                 "\"processors\", a flag of prctl's, \"interval timers\"): setpriority, SetPriorityClass, "
                 "sched_setaffinity, SetProcessAffinityMask, prctl or setitimer in the library; change them for "
                 "threads of its own only, or not at all. A C runtime's handler (\"invalid-parameter handler\", "
                 "\"pure-call handler\"): _set_invalid_parameter_handler or _set_purecall_handler in the library "
                 "sets it for the whole process; set the one it found back before it unloads.")},
         "what a library changes while it loads or unloads is not replayed by a script, which loads it before its "
         "first call; a change in a call fails the check it is made in, with a script"},
    };
}

}  // namespace mphost
