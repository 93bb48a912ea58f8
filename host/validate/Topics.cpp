// The topics of --explain that are no check of their own: what a status, a
// library that does not load, or a warning with a fix means.
#include "../watch/LedgerFunctions.h"
#include "Explanations.h"

namespace mphost {

namespace {

// Declared ahead because topicTable() calls it from above its definition, which stands at the end
// of the file so that its long texts do not separate the short functions. Both unnamed namespaces
// of this file are one and the same, so this declaration and that definition name one function,
// private to this file. A change of the signature has to be made in both places, or the call finds
// a function that is declared and never defined.
std::vector<Topic> fixedTopics();

// A topic for each kind the ledger keeps: "ledger.gdi-brushes".
std::vector<Topic> ledgerTopics()
{
    // Static because the topics outlive this call while they hold bare pointers to these
    // characters; a local vector would leave every id and description dangling at the return. It
    // also means the function is meant to run once: a second run would append to a vector that is
    // already full, move the strings to new storage and invalidate pointers handed out by the
    // first. Its one caller, topicTable(), calls it inside the initialiser of a static, which
    // gives that.
    static std::vector<std::string> texts;  // the ids and descriptions the topics point into
    // Two strings are added for each kind, its id and its description, so this is exactly the room
    // the loop uses: with 3 kinds, 6 places and 6 calls of push_back. The reservation is needed
    // for correctness, not speed. If the vector grew, its strings would move, and a short string
    // commonly keeps its characters inside the string object, so a c_str() taken earlier would
    // point into freed storage. Whoever adds a third text for each kind must raise the factor to
    // 3.
    texts.reserve(2 * watch::kindCount);
    std::vector<Topic> topics;
    // One index serves both as the value of the enumeration and as the row number. That holds only
    // while the kinds are numbered from 0 without gaps and the rows of resourceKinds stand in the
    // same order; a row out of place would pair the words of one resource with the functions of
    // another, and nothing here would notice.
    for (size_t k = 0; k < watch::kindCount; ++k) {
        const auto kind = static_cast<watch::Kind>(k);
        // The row's words are fitted into sentences written here, so their form matters: `one`
        // follows "gives back each", `many` follows "the ledger's" and also opens the quoted
        // message, `harm` follows "One left behind:" and `fix` follows the quoted message. The
        // full stop after `harm` and after `fix` is added below, so a row that brought its own
        // would show two.
        const watch::ResourceKind& row = watch::resourceKinds[k];
        // The prefix keeps the kinds apart from the other topics and makes the id a user asks for:
        // a row whose id is "gdi-brushes" becomes "ledger.gdi-brushes". The text has to be put
        // into the vector first, since the joined string is a temporary that ends with this
        // statement.
        texts.push_back(std::string("ledger.") + row.id);
        // Taken from the element in the vector, which stays where it is for the rest of the
        // program thanks to the reservation above. It must be read before the next push_back, as
        // back() then names the description instead.
        const char* id = texts.back().c_str();
        // This second push_back leaves `id` valid only because the vector already has the room.
        // With `many` as "brushes" the text reads "the ledger's brushes: what a library acquires
        // and gives back".
        texts.push_back(std::string("the ledger's ") + row.many + ": what a library acquires and gives back");
        const char* description = texts.back().c_str();
        // The flag picks the side of the ledger: true for the functions that acquire a resource of
        // this kind, false for those that give it back. Both lists come from the ledger's own
        // function table, so a function added to it shows up in the explanation without a change
        // here.
        const std::string made = watch::functionsOf(kind, true);
        // This list may be empty, for a kind with no function that gives it back; the joining
        // words below are chosen with that in mind. The list of acquiring functions has no such
        // test and is expected to hold at least one name.
        const std::string back = watch::functionsOf(kind, false);
        // Thread slots are the one kind here whose text speaks of hooks outside Windows as well,
        // so their sentence opens with the two pthread functions and then turns to Windows. Both
        // openings end in a space and the same words, "under Windows ", because the list of
        // acquiring functions is appended straight after them. Another kind hooked natively would
        // need its own opening here.
        std::string hooked = kind == watch::ThreadSlot
                                 ? "natively pthread_key_create and pthread_key_delete, interposed; under Windows "
                                 : "under Windows ";
        // The nested choice reads from left to right. A thread slot takes ", and " whatever `back`
        // holds, since its opening has already spoken of creating and deleting. For another kind
        // an empty `back` adds nothing, and a filled one adds "; given back by ". With `made` as
        // "A" and `back` as "B" the result is "under Windows A; given back by B"; with `back`
        // empty it is "under Windows A"; for a thread slot it ends in "under Windows A, and B".
        hooked.append(made).append(kind == watch::ThreadSlot ? ", and " : back.empty() ? "" : "; given back by ");
        // Needs no test of its own: appending an empty list changes nothing, and the words that
        // would have led up to it were left out just above.
        hooked.append(back);
        // The members are filled by position: id, description, the five parts of the explanation,
        // then the sentence on the reproducer script. The parts come in the order used by the
        // fixed topics too: what is checked, why it matters in a host, how it is found, what is
        // not seen, and what the messages mean with their fix. They are all plain text, so two
        // parts in the wrong order would compile and appear under each other's names. The check
        // ids named in the first part, module.keeps-nothing and library.load-cycles, are plain
        // words here and must follow a renaming of those checks.
        topics.push_back(
            {id, description,
             Explanation{
                 std::string("Whether the library gives back each ") + row.one +
                     " it acquires: one its objects still hold after they are released fails module.keeps-nothing, "
                     "and one still held once the library is unloaded fails library.load-cycles.",
                 std::string("One left behind: ") + row.harm + ".",
                 "The ledger hooks the functions that acquire one and give it back: " + hooked +
                     ". Under Windows the library's import slots (and those of the DLLs it brings) point at the "
                     "hooks before its DllMain runs, and so do the addresses GetProcAddress hands it.",
                 std::string("Objects made by a direct system call or by functions outside the rows; under Windows "
                             "what a DLL loaded before the library does, and what a runtime linked into the library "
                             "sets up for itself and gives back at its unload."),
                 std::string("\"") + row.many + " (made by ...)\": " + row.fix + "."},
             "What a library keeps shows after many cycles or at its unload, which a script does not count."});
    }
    // The vector goes to the caller while the strings its ids and descriptions point to stay
    // behind in `texts`. The longer explanations were joined for each topic and do not rely on
    // that vector.
    return topics;
}

}  // namespace

// Gives the one list of topics that all callers share, built when it is first asked for. The
// reference stays good until the program's end, so callers may keep it or pointers to its
// elements; listChecks() walks it to print the topics after the checks.
const std::vector<Topic>& topicTable()
{
    // A static local is initialised by the first caller while other threads that arrive meanwhile
    // wait, so no lock is needed. The initialiser is a lambda because the list takes several
    // statements to build and is const afterwards. `texts` in ledgerTopics() is constructed during
    // this initialisation and so before `all` is complete; statics are destroyed in the reverse
    // order, and the topics go before the strings they point to.
    static const std::vector<Topic> all = [] {
        // The fixed topics come first and the kinds of the ledger after them, in the order of the
        // ledger's rows. This is also the order in which the Markdown listing prints them, so a
        // topic moved here moves in the manual's text too.
        std::vector<Topic> topics = fixedTopics();
        // Kept in a named variable because the insertion needs the beginning and the end of the
        // same vector. Calling ledgerTopics() once for each end would give iterators of two
        // different vectors, and would run the function a second time, which its static strings do
        // not allow.
        const std::vector<Topic> ledger = ledgerTopics();
        // Copies the topics, and with them the pointers to ids and descriptions, not the
        // characters. The copies stay valid when `ledger` ends with this lambda, because the
        // characters belong to the static vector in ledgerTopics().
        topics.insert(topics.end(), ledger.begin(), ledger.end());
        return topics;
    }();
    return all;
}

namespace {

// Holds the hand-written topics, built afresh at each call; topicTable() calls it once and keeps
// the result. Ids and descriptions are string literals here, which last as long as the program, so
// these topics need no storage of the kind ledgerTopics() keeps for its joined texts.
std::vector<Topic> fixedTopics()
{
    // Neighbouring literals join into one string, so the commas alone divide the parts. A comma
    // lost between two parts merges them and moves the later ones up a place, which still compiles
    // if the missing last part may be left out. Numbers and quoted messages are copies in prose:
    // "10 by default" for --timeout, for instance, does not follow defaultCallTimeoutSeconds when
    // that changes. Topics also refer to each other and to checks by id, as warning.slow-load does
    // to warning.slow-calls, so a renamed id has to be searched for in these texts.
    return {
        {"status.crash",
         "CRASH: the library crashed, aborted, exited or let an exception out of a call",
         {"A check whose call crashed (an access violation, a segmentation fault, a stack overflow, a failed "
          "stack-cookie check), aborted, exited, or let a C++ exception leave the library.",
          "In a host the same call ends the host, and every unsaved patch of its user with it.",
          "Every check runs in a child process of mphost's; its crash handler writes what happened and the call "
          "in progress where the parent reads it after the child's death, and the parent starts a new child for "
          "the checks after it. The words name the fault and, for memory the host handed over or a block of the "
          "page heap, what was touched. A child that dies after the check's result (at a thread's end, at the "
          "unload, at exit), or has not ended 3 s after it, fails that check \"after the check\"; the same death "
          "in several children is one failure, \"also in N more children\".",
          "A crash that the library's own handler swallows.",
          "\"crashed: segmentation fault in deliverPinValue\": a pointer used after its object was released, or "
          "a value read past its size; a null pointer written or read. \"threw an exception out of\": catch every "
          "exception at the boundary and answer FAIL. \"crashed: abort\": an assertion or std::terminate in the "
          "library. \"exited\": exit() called in the library; answer FAIL instead. \"overflowed its 1 MiB "
          "stack\": a large copy on the stack. \"wrote past out\": more than one pointer written through out. "
          "\"wrote into the interface identifier\": the library wrote into memory the host handed over to be read "
          "only. \"on "
          "a thread of the library\": a thread of the library's own crashed, outside any call. A crash while "
          "loading or unloading is named by its place: \"a TLS callback\", \"DllMain\", \"a static constructor\", "
          "\"a static destructor or an atexit function\" (the one whose frames the stack holds). \"when the host "
          "started a thread\", \"when a thread "
          "of the host ended\": DllMain at a thread's start or end (DLL_THREAD_ATTACH, DLL_THREAD_DETACH), or a "
          "thread-local destructor. \"a thread-local destructor of the library ran after it was unloaded\": a "
          "slot with a destructor that was never freed. After the last unload a child lives on as a host does "
          "before it exits (it forks, starts and ends a thread, loads and frees a system library, waits 100 ms, "
          "flushes its standard streams and exits): \"a fork handler\", \"a timer\", \"the standard "
          "output's buffer\", \"an exit handler\" of the library ran or was used there, in code or memory "
          "that was gone; what to free or unregister before the unload follows. A crash after file descriptors "
          "it did not open "
          "were closed, or \"the channel from the child carried\" bytes that are no frame after the library "
          "wrote into them: a library must close and write only what it opened."},
         "The calls the child recorded until it died are the reproducer, shrunk to fewer calls when they replay "
         "to the same crash in a new child; mphost play replays it."},
        {"status.timeout",
         "TIMEOUT: a call did not return within --timeout seconds",
         {"A check whose call into the library did not return within --timeout seconds (10 by default), whose "
          "child made no progress, or whose child did not end 3 s after its last result.",
          "A host calls its modules on its GUI thread: a call that does not return freezes the host for good.",
          "A watchdog thread in the child, and the parent reading the child's progress, end the child when a call "
          "runs too long; the check is named with the call it waited for, and the run goes on in a new child.",
          "A call that is slow only on a slower machine than this one: raise --timeout to see whether it ends.",
          "\"did not return within\": an endless loop, a wait on a lock the library already holds, or a wait for "
          "a thread that waits for the call; while loading, a static constructor or DllMain that sleeps or "
          "waits. \"did not end within 3 s of its work's end\": the process did not end 3 s after the check, "
          "held by the library (an atexit handler that waits, a DllMain that waits at process detach)."},
         "The calls the child recorded until it was stopped are the reproducer; mphost play stops at the same "
         "call after --timeout seconds."},
        {"heap.misuse",
         "a misuse of the heap, found by the heap watch in any check",
         {"What a failure that names a block means: the heap watch (the manual tells it), which fills, guards and "
          "quarantines every block the library allocates, found it misused in the check it failed.",
          "In a host the same misuse corrupts another object's memory, or the heap's own, and the host crashes "
          "later at a place that has nothing to do with it, or only on a user's machine.",
          "Each block the library allocates is handed out filled with 0xDB, with guard bytes after its end; a "
          "freed block is filled with 0xDD and held in a quarantine. The guards of the blocks a call made or freed "
          "are checked when it returns, every block's at the end of each check; the message names the block, the "
          "call that made it and the call after which it was found.",
          "A read past a block or after its free (module.heap-use sees those under its page heap), a write past a "
          "block beyond its guard bytes into another block, and allocators the watch does not see.",
          "\"wrote 2 bytes past the end of a 24-byte block\": a terminator or a last element written one past a "
          "copy; allocate the room for it. \"wrote into a ... block after it was freed\": a member written after "
          "delete this, or through a pointer kept to a released object. \"freed a ... block twice\": two owners "
          "of one block; give it one. \"freed a pointer 8 bytes into a ... block\": a pointer moved past the "
          "block's start before free. \"memory the library allocated and never wrote\": a member or a buffer "
          "never initialised."},
         "The check it fails in leaves its script, as any failure of that check does; mphost play reports the "
         "same fault at the same call."},
        {"threads.host-called",
         "a host call from a thread mphost did not call the library on, found in any check",
         {"What a failure that says \"from a thread of its own\" means: the library called its host (sent a "
          "pin, or called addRef, release or queryInterface on it) from a thread other than the one the host was "
          "calling it on.",
          "A GUI module calls its host on the host's thread, inside the call the host made; a host's pin handling "
          "is not made for other threads, and a value sent from another one races with the host's own work.",
          "Each call into the library marks the thread it is made on while it runs; a host function called on a "
          "thread that makes no call is kept with the call the host was making, and fails the check it came in.",
          "A thread of the library's that calls its host after the call returned and before the next one: it "
          "is named at the next call, with that call.",
          "\"sent pin 3 heldText from a thread of its own\": a worker thread that hands its result to the host "
          "itself; hand it to the thread the host calls the module on, and send it from there."},
         "The check it fails in leaves its script, as any failure of that check does; mphost play stops at the "
         "same call."},
        {"library.not-loaded",
         "the library did not load: the checks after it are skipped",
         {"What a failure of entry.exported with \"cannot load library\" means: the system's loader refused the "
          "file, or its start-up failed.",
          "A host shows nothing of a library it cannot load, and tells its user only that.",
          "mphost says why in words: the file cannot be read, is not a library of this platform or of 32 bits, a "
          "DLL or a function it needs is missing (library.imports names them), or its DllMain or a static "
          "constructor failed.",
          "Why a start-up failed inside the library: mphost sees only that it did.",
          "\"a DLL it needs is missing\": ship it beside the library or link it in. \"has no relocations "
          "(linked /FIXED)\": the DLL can load only at its own base address, which the host's process already "
          "uses; link it without /FIXED. \"its DllMain ... answered FALSE\": the start-up code failed; run it "
          "under a debugger with mphost validate --in-process. A file that is no library of this target (a text "
          "file, a 64-bit DLL, a Linux library given to mphost.exe) is the command line's mistake, told before any "
          "check runs."},
         "An empty script: mphost play loads the library before its first call, and fails the same way."},
        {"warning.slow-calls",
         "a warning: calls that freeze or stutter the host's screen, on any check",
         {"A warning on any check whose calls took long: one call over 1 s; or of a kind of call (create, "
          "deliver, announce, release, other) with at least 100 calls in the check, the slowest but one in a "
          "hundred over 10 ms, or all of them together over 2 s. module.timing warns of a median apart.",
          "A host calls its modules on its GUI thread: a slow call freezes its screen as long, and a call slow "
          "once in a hundred makes it stutter as often while a user turns a knob.",
          "Every call into the library is timed by the library's own time: its wall time less the time its "
          "thread waited, ready, for a processor, as the scheduler itself counts it (natively, and under Wine on "
          "Linux), so that a machine busy with other work, or with mphost's children beside it, is not taken for "
          "a slow library, while a call that sleeps, spins or waits for something of its own counts whole. The "
          "figures of each kind are read at the end of each check.",
          "Time the library spends on threads of its own, and calls a check makes fewer than 100 of. Under "
          "Windows itself, which does not tell what a thread waited for a processor, the times are wall times: "
          "the JSON report holds them (call_times \"wall\") and nothing is warned.",
          "\"1 in 100 of its ... deliver calls took\": work done now and then in a call (a file written, a cache "
          "rebuilt, a lock waited for); move it off the host's thread or spread it out."},
         "The warning leaves no script: a script replays calls, not their times."},
        {"warning.foreign-dlls",
         "a warning: the library imports DLLs Windows does not have",
         {"A warning of library.imports: the library imports DLLs that are not part of Windows, found beside it "
          "here (libstdc++-6.dll, libgcc_s_dw2-1.dll, libwinpthread-1.dll, a redistributable's DLL).",
          "A user who copies only the library into the host's folder has none of them, and the host cannot load "
          "it.",
          "The import table of the library is read, and each DLL found as the loader finds it.",
          "DLLs that sit in this machine's system folder and not in a user's.",
          "MinGW: link with -static-libgcc -static-libstdc++ (and -static for winpthread). Microsoft's tools: /MT, "
          "or ship the Visual C++ Redistributable and say so."},
         "A warning leaves no script; nothing failed."},
        {"warning.slow-load",
         "a warning: loading the library took more than 1 s",
         {"A warning of entry.exported or library.load-cycles: loading the library took more than 1 s.",
          "Hosts load every library of a patch at start; a slow one delays the host's start for every user.",
          "The load is timed from LoadLibraryExW or dlopen to its return, its static constructors and DllMain "
          "included, by the library's own time (warning.slow-calls says how).",
          "Work the library does later, in its first call; a slow load under Windows itself (see "
          "warning.slow-calls).",
          "A table built or a file read in a static constructor: do it lazily, on first use."},
         "A warning leaves no script; nothing failed."},
        {"warning.printed",
         "a warning: the library printed on its standard output or error",
         {"A warning on the check the output came in: the library printed on its standard output or error, "
          "quoted after \"| \".",
          "A host's standard streams are its own, or closed; a library that prints there writes into the host's "
          "log or pipe.",
          "Each child's standard output and error are captured and split at the boundaries of the checks.",
          "Output to a file, a debugger or the system's log.",
          "Debug prints left in the build: remove them, or write to a log of the library's own."},
         "A warning leaves no script; nothing failed."},
        {"warning.process-left",
         "a warning: the library started processes and left them running",
         {"A warning of library.load-cycles: the library started processes that still ran once it was unloaded; "
          "mphost ended them.",
          "A host does not know the processes its plug-ins start, and a user finds them running after the host "
          "closed.",
          "The child that runs the checks is a reaper of the processes it starts and those they leave (a job of "
          "its own on Windows); what is left when a check ends is counted and ended.",
          "A process started through a system service outside the child's tree.",
          "A helper started on load or creation and never stopped: stop it when the library unloads."},
         "A warning leaves no script; nothing failed."},
        {"warning.files-left",
         "a warning: the library left files in the temporary or the current folder",
         {"A warning on the check in whose calls (or in whose loading of the library) a file or folder appeared "
          "in the child's temporary folder or current folder, named with its size: \"left OlkModules.lock (0 "
          "bytes) in the temporary folder\".",
          "A host's temporary folder is its user's, and nothing removes what a plug-in leaves there; a lock file "
          "left there can keep the library from working at its next load.",
          "Each child of mphost's works in folders of its own: the variables that name the temporary folder "
          "(TMPDIR, TMP, TEMP, TEMPDIR) and the current folder are the child's, the paths it is given are full "
          "ones, and what appears there is named at the end of each check. The folders are removed with the "
          "child, so validate and play leave nothing of the library's behind. Natively a file the library "
          "creates anywhere else (a fixed path such as /tmp/x) is named with the call that created it, \"the "
          "library created /tmp/x (fopen in loading the library)\", and left where it is.",
          "Under Windows, a file created at a fixed path (C:\\x) rather than in the folder the variables name; "
          "natively, one created by a direct system call.",
          "A lock, cache or log file made at load or creation: remove it before the library unloads, or keep it "
          "where the user asked."},
         "A warning leaves no script; nothing failed."},
        {"warning.no-reproducer",
         "a warning: a failed check left no script, and says why",
         {"A warning on a failed check that left no reproducer, saying why: the check measures what a script "
          "cannot (growth over many cycles, loading again and again, times), the failure showed outside the "
          "calls it recorded, or the calls outgrew what the child records.",
          "Without a script the failure is replayed by running the check again: mphost validate --only ID with "
          "the same --seed.",
          "Each check records the calls it makes in the child; a failure keeps them as a script when they replay "
          "to it.",
          "Nothing: the check's result and message stand.",
          "Rerun the check alone with --only and the seed the run printed."},
         "The warning replaces the script."},
    };
}

}  // namespace

}  // namespace mphost
