/*
 * Runs a fixed table of small actions on the process, one after another, so that whatever a
 * library left registered gets its chance to run under a known name. liveOnAfterTheUnload points
 * `current` at a step before making it, and afterUnloadCrash reads that pointer back to turn a
 * fault into text with the likely cause. The two share `current` and the per-thread flag
 * `stepping`, so the second answers null until the first has started.
 */
#include "AfterUnload.h"

#include <chrono>
#include <cstdio>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace mphost {

namespace {

struct Step {
    const char* call;  // as the record names the call in progress
    const char* what;  // what ran, and its fix
    void (*make)();
};

void forkAndLeave()
{
#if !defined(_WIN32)
    // mphost's own: the new process ends at once, and is waited for.
    const pid_t child = fork();
    // _exit skips the exit handlers and the flush of the stdio buffers copied by fork, so the
    // child writes no buffered output a second time.
    if (child == 0) {
        _exit(0);
    }
    // A failed fork gives -1, which must not reach waitpid: there it means any child.
    if (child > 0) {
        waitpid(child, nullptr, 0);
    }
#endif
}

void loadAndFreeSystemLibrary()
{
#if defined(_WIN32)
    if (HMODULE library = LoadLibraryW(L"version.dll")) {
        FreeLibrary(library);
    }
#else
    if (void* library = dlopen("libm.so.6", RTLD_NOW)) {
        dlclose(library);
    }
#endif
}

const Step steps[] = {
    {"the host's fork after the unload",
     "a fork handler of the library ran when the host forked after the unload (pthread_atfork or __register_atfork "
     "without the library's handle): register it so that it goes with the library, or not at all",
     forkAndLeave},
    {"a thread the host started and ended after the unload",
     "code of the library ran when the host started and ended a thread after the unload (a thread callback left "
     "registered): remove it before the unload",
     [] { std::thread([] {}).join(); }},
    {"a system library the host loaded and freed after the unload",
     "code of the library ran when the host loaded and freed a system library after the unload (a load "
     "notification left registered): remove it before the unload",
     loadAndFreeSystemLibrary},
    {"the host's 100 ms after the unload",
     "a timer of the library fired after the unload (setitimer, alarm or a timer of the system's): delete it "
     "before the unload",
     [] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }},
    {"the host's flush of its standard streams after the unload",
     "the standard output's buffer lay in the library's memory when the host flushed it after the unload "
     "(setvbuf with a buffer of the library's): give the stream its own buffer back before the unload",
     [] { std::fflush(nullptr); }},
};
// The last step: the process's exit, through its runtime's exit handlers.
const Step exiting = {"the host's exit after the unload",
                      "an exit handler of the library ran after it was unloaded (atexit, on_exit or __cxa_atexit "
                      "without the library's handle): register it so that it runs at the unload, or not at all",
                      [] {}};

const Step* current = nullptr;
// Set on the thread that makes the steps and never cleared, so it still holds during the exit;
// other threads read false.
thread_local bool stepping = false;

}  // namespace

void liveOnAfterTheUnload(SharedRecord& record)
{
    stepping = true;
    for (const Step& step : steps) {
        current = &step;
        record.beginCall(step.call);
        step.make();
        record.endCall();
    }
    // No endCall follows: the exit comes after this function has returned, and `current` must
    // still name it then.
    current = &exiting;
    record.beginCall(exiting.call);
}

const char* afterUnloadCrash(const char* fault)
{
    // Static, so the text outlives the return without an allocation; a later call overwrites it,
    // and snprintf cuts it at 599 characters.
    static char text[600];
    if (!stepping || current == nullptr) {
        return nullptr;
    }
    std::snprintf(text, sizeof(text), "crashed: %s: %s", fault, current->what);
    return text;
}

}  // namespace mphost
