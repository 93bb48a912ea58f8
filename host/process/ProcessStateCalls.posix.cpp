// The functions that change the items of the process state that cost a
// system call to read (the current folder, signal handlers, the signal
// mask), interposed in mphost's executable as the allocator is: each call
// of them marks the state to be read after the library call in progress.
// Between them only a direct system call changes those items, which the
// end of each check still reads. The sanitized builds take
// ProcessStateCalls.off.cpp, since the sanitizers interpose these too.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "../base/NextDefinition.h"
#include "ProcessStateProbes.h"

namespace {

std::atomic<bool> changersRan{true};

using mphost::nextDefinition;

}  // namespace

namespace mphost::state {

bool changersCalled()
{
    return changersRan.exchange(false, std::memory_order_relaxed);
}

}  // namespace mphost::state

extern "C" {

int chdir(const char* path)
{
    static const auto real = nextDefinition<int (*)(const char*)>("chdir");
    changersRan.store(true, std::memory_order_relaxed);
    return real(path);
}

int fchdir(int descriptor)
{
    static const auto real = nextDefinition<int (*)(int)>("fchdir");
    changersRan.store(true, std::memory_order_relaxed);
    return real(descriptor);
}

int sigaction(int number, const struct sigaction* action, struct sigaction* old)
{
    static const auto real = nextDefinition<int (*)(int, const struct sigaction*, struct sigaction*)>("sigaction");
    if (action != nullptr) {
        changersRan.store(true, std::memory_order_relaxed);
    }
    return real(number, action, old);
}

sighandler_t signal(int number, sighandler_t handler)
{
    static const auto real = nextDefinition<sighandler_t (*)(int, sighandler_t)>("signal");
    changersRan.store(true, std::memory_order_relaxed);
    return real(number, handler);
}

int sigprocmask(int how, const sigset_t* set, sigset_t* old)
{
    static const auto real = nextDefinition<int (*)(int, const sigset_t*, sigset_t*)>("sigprocmask");
    if (set != nullptr) {
        changersRan.store(true, std::memory_order_relaxed);
    }
    return real(how, set, old);
}

int pthread_sigmask(int how, const sigset_t* set, sigset_t* old)
{
    static const auto real = nextDefinition<int (*)(int, const sigset_t*, sigset_t*)>("pthread_sigmask");
    if (set != nullptr) {
        changersRan.store(true, std::memory_order_relaxed);
    }
    return real(how, set, old);
}

}  // extern "C"
