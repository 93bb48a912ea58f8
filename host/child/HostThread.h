// The thread a host calls its modules on is its GUI thread: a Windows
// program built with Microsoft's tools gives it a stack of 1 MiB, and its
// threads start with the x87 control word 0x027F and MXCSR 0x1F80. A child
// of mphost does all its work on one such thread, so that every library
// call, load and unload meets what a host gives it: a library that puts a
// long text on its stack overflows here as it would in the host. Natively
// the thread's guard is far larger than the C library's one page, so that a
// large frame lands in it rather than in another mapping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace mphost {

constexpr size_t hostStackBytes = size_t{1} << 20;
constexpr size_t hostStackGuardBytes = size_t{256} << 10;
constexpr unsigned hostX87ControlWord = 0x027F;
constexpr unsigned hostMxcsr = 0x1F80;

// Runs work on a new host thread and waits for it to end; an exception it
// throws is thrown again here.
void runOnHostThread(const std::function<void()>& work);

// A host's worker: a thread of mphost's own, started as the host thread is,
// that calls the library on its own and ends at its own time, as a host's
// audio and file threads do. Joined when destroyed; what its work throws is
// dropped (the work catches what it means to report).
class HostWorker {
public:
    explicit HostWorker(std::function<void()> work);
    HostWorker(const HostWorker&) = delete;
    HostWorker& operator=(const HostWorker&) = delete;
    ~HostWorker();
    // Whether the system started it.
    bool started() const;
    void join();

private:
    struct State;
    State* state;
};

// Where the calling thread is in its life, as far as mphost knows it: for
// naming a crash at a thread's start or end.
enum class ThreadPhase {
    NotOurs,  // a thread of the library's (or of mphost's before its work began)
    Working,  // the host thread or a worker, in its work
    Ended,    // the same, its work done: what runs now is the thread's end
};
ThreadPhase threadPhase();
// Whether the calling thread is a worker (not the host thread).
bool onHostWorker();
// Whether a thread of mphost's is starting and has not begun its work: the
// system's start of a thread (DllMain's DLL_THREAD_ATTACH) runs then.
bool hostThreadStarting();
// The workers running now, which count among the process's threads.
size_t hostWorkersRunning();

// Whether an address that faulted lies in the calling host thread's stack
// or its guard: a stack overflow. False on any other thread.
bool inHostStack(uintptr_t address);

}  // namespace mphost
