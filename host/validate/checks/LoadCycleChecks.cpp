// The library loaded, used and unloaded again and again, as hosts do when
// a patch is opened and closed.
#include <algorithm>
#include <cctype>

#include "../../binary/LibraryFile.h"
#include "../../calls/MpTestHost.h"
#include "../../process/ProcessCounts.h"
#include "../../watch/Ledger.h"
#include "../ValidateOptions.h"
#include "Check.h"

namespace mphost {

namespace {

// A library unloaded is gone from the process, unless it keeps itself: a
// host that updates or reloads its modules needs the file it loads next.
void stillLoaded(CheckContext& c)
{
    // The usual case: the file is no longer mapped and there is nothing to report. The caller must
    // have let go of its own load first, or this would find the host's mapping.
    if (!libraryIsLoaded(c.libraryPath)) {
        return;
    }
    // The file is read for its symbols once it is known to have stayed. Unique symbols alone
    // explain the staying, and they come from a build option, so this is a warning where the case
    // below is a failure.
    if (readLibraryFile(c.libraryPath).elfUniqueSymbols) {
        c.warn("the library stays loaded once unloaded: GCC made some of its symbols unique (STB_GNU_UNIQUE), and "
               "glibc never unloads such a library; build it with -fno-gnu-unique so that a host can reload it");
        return;
    }
    c.fail("the library stays loaded once unloaded: it keeps itself loaded (a load of its own file, RTLD_NODELETE "
           "or -z nodelete, GetModuleHandleEx with GET_MODULE_HANDLE_EX_FLAG_PIN); a host that updates or reloads "
           "its modules gets the old code: leave the process when the host unloads it");
}

// Reduces a path to a name that can be compared: both separators are accepted and case is dropped,
// so C:\patch\Mod.DLL gives mod.dll.
std::string fileName(const std::string& path)
{
    const size_t slash = path.find_last_of("\\/");
    // With no separator in it, the path is already the name and is taken whole.
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // The parameter is unsigned char because tolower is undefined for negative values, which a
    // plain char holds for bytes above 127 where it is signed.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    return name;
}

// A DLL beside the library that keeps itself (MinGW's shared libgcc) stays
// in the host, but it is the toolchain's runtime, not the library's code.
void neighboursStillLoaded(CheckContext& c)
{
    for (const std::string& file : watch::filesKeepingThemselves()) {
        // The library itself is left out by its name, not its path, since the two lists may spell
        // the directory differently and stillLoaded has already judged it. A file that once kept
        // itself but has gone since is passed over too.
        if (fileName(file) != fileName(c.libraryPath) && libraryIsLoaded(file)) {
            c.warn(fileName(file) + ", a DLL the library loads, keeps itself loaded (its start-up code loads its own "
                                    "file, as MinGW's shared runtime does): it stays in the host once the library is "
                                    "unloaded; link the runtime in (-static) so that the library leaves nothing");
        }
    }
}

// Runs the cycles first and judges afterwards. Threads end the loop early, while processes and the
// slowest load are gathered over the cycles and reported once at the end.
void loadCycles(CheckContext& c)
{
    // The library this process holds would keep it mapped.
    std::string threads = c.unloadAfterUse();
    // Processes started during the library's earlier use are collected before the first cycle, so
    // that they are in the same report as those of the cycles.
    std::vector<std::string> ended = endStartedProcesses();
    double slowest = 0;
    // Threads left by the earlier use already stop the loop before its first cycle. Otherwise it
    // stops after the first cycle that leaves one, so the text that is reported belongs to that
    // cycle.
    for (int cycle = 0; cycle < c.options.loadCycles && threads.empty(); ++cycle) {
        {
            // The inner braces end this object's life before the processes and threads are looked
            // at below, so those are judged after the unload. The factory it gives must not be
            // used past the closing brace.
            MpLibrary cycled(c.libraryPath, c.recorder());
            // The maximum is kept, not the mean: one load of 3 seconds among 49 quick ones still
            // counts as 3 seconds.
            slowest = std::max(slowest, cycled.loadSeconds());
            mp::IMpFactory* factory = cycled.factory();
            for (const ModuleInfo* module : c.knownModules) {
                // A driver of its own for each object, so that a death in its
                // calls leaves them as a script.
                Driver driver(factory, module, c.recorder());
                // What the calls answer is not looked at here; the cycle exists to make the
                // library do work before it is unloaded. The driver is declared inside the loop,
                // so it is gone before the library it calls into.
                driver.run({Call::Verb::Create, Target::A});
                for (const PinInfo& pin : module->pins) {
                    // The same four bytes go to each pin whatever its kind; read as a
                    // little-endian integer they are 1.
                    driver.run({Call::Verb::Deliver, Target::A, pin.number, {1, 0, 0, 0}});
                    driver.run({Call::Verb::Announce, Target::A, pin.number});
                }
                driver.run({Call::Verb::Release, Target::A});
            }
        }
        // Asked in every cycle and appended, so that processes of an early cycle are not lost
        // behind those of a later one.
        const std::vector<std::string> more = endStartedProcesses();
        ended.insert(ended.end(), more.begin(), more.end());
        threads = c.threadsLeft();
    }
    // The text is both the condition and the message: empty means that no thread was left.
    c.expect(threads.empty(), threads);
    // With a thread still running the check has failed already, so whether the file stayed mapped
    // is asked just for a library whose threads have ended.
    if (threads.empty()) {
        stillLoaded(c);
        neighboursStillLoaded(c);
    }
    // Without the ledger this stays empty and the expectation below passes, while the rest of the
    // check still counts. That is why the ledger's absence does not skip the whole row.
    const std::string held = watch::ledgerAvailable() ? watch::heldText() : "";
    // Stored before the verdict and apart from it, so the report has the full text even when
    // nothing failed.
    c.held = watch::everythingHeldText();
    c.expect(held.empty(), "once it was unloaded the library still held " + held);
    const std::string processes = endedProcessesText(ended);
    if (!processes.empty()) {
        c.warn(processes);
    }
    // Judged once from the slowest load; an empty text means it was not slow.
    const std::string slow = slowLoad(slowest);
    if (!slow.empty()) {
        c.warn(slow + ", the slowest of " + std::to_string(c.options.loadCycles) + " loads");
    }
}

}  // namespace

std::vector<CheckRow> loadCycleChecks()
{
    return {
        {"library.load-cycles", "loaded, used and unloaded --cycles times", Scope::Library, loadCycles,
         Explanation{
             std::string("The library is loaded, used and unloaded --cycles times (50), leaves no thread or "
                         "process behind, and is gone from the process once unloaded."),
             std::string("Hosts load and unload libraries as users open and close patches; a library that leaks a "
                         "thread, crashes when unloaded or grows each time takes the host down after a while."),
             std::string(
                 "Each cycle loads the library, creates and releases an object of each module and unloads it; threads "
                 "still running after a grace of half a second, what the library acquired from the system and did not "
                 "give back (the ledger's kinds: ledger.thread-slots and the others), and processes the library "
                 "started, fail it; the JSON report's held says what it still held, whether or not it fails."),
             std::string("Threads that end later than the grace, processes started by a helper outside the "
                         "library's process tree, and what the ledger cannot see (its topics say it)."),
             std::string(
                 "\"threads still running\": a thread started on load or creation and never joined; stop it before the "
                 "library unloads. \"still held ... thread-local slots\": a slot made with pthread_key_create, "
                 "TlsAlloc "
                 "or FlsAlloc and never freed; of the other kinds (a window class registered at load, a timer period), "
                 "the words after each kind's colon say what gives it back. \"crashed ... when unloading\": a static "
                 "destructor using something "
                 "already gone. \"refuses it after a reload ... keeps state outside its own memory\": a lock file, a "
                 "variable of the environment or a named object made at load and found at the next; remove it at "
                 "the unload. \"stays loaded once unloaded\": a load of its own file, RTLD_NODELETE, -z nodelete "
                 "or a pin with GetModuleHandleEx; take it out. A warning that names unique symbols: build with "
                 "-fno-gnu-unique.")},
         "loading and unloading the library again and again are not calls a script makes"},
    };
}

}  // namespace mphost
