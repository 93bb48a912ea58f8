// What a library's objects take from the system besides memory (the
// ledger's kinds), and keep after they are released.
#include "../../watch/Ledger.h"
#include "Check.h"

namespace mphost {

namespace {

// What each window acquired and still holds after both: a cache made once,
// or one that holds the last object's, keeps nothing of both.
void keepsNothing(CheckContext& c)
{
    // Without the ledger an empty result would look like a pass, so the check reports itself
    // skipped and runs no cycles.
    if (!watch::ledgerAvailable()) {
        c.skip("this build does not keep the ledger (the sanitizers interpose the functions it watches)");
        return;
    }
    // The three marks bound two windows of windowCycles objects each: entries[0] to entries[1],
    // then entries[1] to entries[2]. What is made during the warm-up lies before the first mark,
    // so a cache filled there counts in neither window.
    const auto entries = measureWindows(c, warmUpCycles, windowCycles, watch::nextEntry);
    // A clean first window settles the check, and the second is then not looked at. Something kept
    // per object would show in both.
    if (watch::keptInWindow(entries[0], entries[1]).empty()) {
        return;
    }
    // The verdict rests on the second window alone. A table made once in the first window leaves
    // this text empty and passes; one handle kept per object leaves windowCycles of them here, the
    // same number of objects the message names.
    const std::string kept = watch::keptInWindow(entries[1], entries[2]);
    c.expect(kept.empty(),
             "after " + std::to_string(windowCycles) + " objects were created, used and released it kept " + kept);
}

}  // namespace

// The explanation takes its cycle counts from the constants the check runs with, so changing a
// constant changes both together.
std::vector<CheckRow> ledgerChecks()
{
    return {
        {"module.keeps-nothing", "objects released keep nothing they took from the system", Scope::Module, keepsNothing,
         Explanation{
             std::string("Objects released keep nothing they took from the system: thread-local slots, and under "
                         "Windows GDI and USER objects, window classes, timers, hooks, atoms, critical sections, "
                         "registry keys, virtual memory, loaded DLLs, COM initialisations, timer periods, thread-pool "
                         "objects and execution states (the ledger's kinds, a topic each: ledger.gdi-brushes and the "
                         "others)."),
             std::string("A host creates and releases objects for hours. A GDI object kept per object runs the "
                         "process out of its 10000, and drawing fails for the host and every plug-in; a COM "
                         "initialisation kept on the host's thread breaks the host's own."),
             std::string("Through the ledger (the manual tells it): a warm-up of ") + std::to_string(warmUpCycles) +
                 " cycles, then two windows of " + std::to_string(windowCycles) +
                 " cycles of create, a delivery of every pin, an announce of every pin and release; what a window "
                 "acquired and still holds after it, in both windows, fails it.",
             std::string("What the ledger cannot see (its topic says it), and an object kept by a cache that only "
                         "grows in the first window. Skipped under the sanitizers."),
             std::string("\"kept 16 GDI brushes (made by CreateSolidBrush ...)\": a handle made per object and "
                         "released in no destructor; the words after the colon say what gives each back.")},
         "what a library keeps shows after many cycles, which a script does not count"},
    };
}

}  // namespace mphost
