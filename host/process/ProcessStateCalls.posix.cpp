// The functions that change the items of the process state that cost a
// system call to read (the current folder, signal handlers, the signal
// mask, the settings of ProcessSettings.posix.cpp), interposed in mphost's executable as the allocator is: each call
// of them marks the state to be read after the library call in progress.
// Between them only a direct system call changes those items, which the
// end of each check still reads. The sanitized builds take
// ProcessStateCalls.off.cpp, since the sanitizers interpose these too.
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdarg>

#include "../base/NextDefinition.h"
#include "ProcessStateProbes.h"

namespace {

// Starts true, so the first question is answered yes and the costly items are read once even if no
// hook has run by then.
std::atomic<bool> changersRan{true};

// One slot per Changer, null until a hook first names its function there. The hooks store string
// literals, so a pointer read later is still valid.
std::array<std::atomic<const char*>, static_cast<size_t>(mphost::state::Changer::count)> changers{};

using mphost::nextDefinition;
using mphost::state::Changer;

// Used where the message is to name the cause. The name stays in its slot until another call for
// the same item replaces it; changersCalled clears the flag alone.
void changed(Changer item, const char* function)
{
    changers[static_cast<size_t>(item)].store(function, std::memory_order_relaxed);
    changersRan.store(true, std::memory_order_relaxed);
}

}  // namespace

namespace mphost::state {

bool changersCalled()
{
    // Reads and clears in one step: with a separate load and store, a call made by another thread
    // between the two would be wiped out unseen.
    return changersRan.exchange(false, std::memory_order_relaxed);
}

const char* changedBy(Changer item)
{
    return changers[static_cast<size_t>(item)].load(std::memory_order_relaxed);
}

}  // namespace mphost::state

extern "C" {

// The mark is set before the real call and whatever its result, so a chdir that fails costs a
// needless reading, but one that works is not missed. No name is stored, as the current folder has
// no Changer.
int chdir(const char* path)
{
    // Looked up once, on the first call. Calling chdir by its name here would come back to this
    // same function.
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
    // A null action only asks for the present handler, so there is nothing to read again.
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
    // Without a set the call only reports the mask, and `how` is ignored.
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

// umask has no form that only asks: each call sets a mask, so each is marked.
mode_t umask(mode_t mask)
{
    static const auto real = nextDefinition<mode_t (*)(mode_t)>("umask");
    changed(Changer::FileMask, "umask");
    return real(mask);
}

int dup2(int from, int to)
{
    static const auto real = nextDefinition<int (*)(int, int)>("dup2");
    // Only the target counts, since `from` stays open as it was: dup2(7, 1) marks the standard
    // descriptors, dup2(1, 7) does not.
    if (to >= 0 && to <= 2) {
        changed(Changer::StandardDescriptors, "dup2");
    }
    return real(from, to);
}

int dup3(int from, int to, int flags)
{
    static const auto real = nextDefinition<int (*)(int, int, int)>("dup3");
    if (to >= 0 && to <= 2) {
        changed(Changer::StandardDescriptors, "dup3");
    }
    return real(from, to, flags);
}

int close(int descriptor)
{
    static const auto real = nextDefinition<int (*)(int)>("close");
    if (descriptor >= 0 && descriptor <= 2) {
        changed(Changer::StandardDescriptors, "close");
    }
    return real(descriptor);
}

// The parameter types repeat those of the system header, which differ between setrlimit and
// prlimit; a definition that did not match its declaration would not compile.
int setrlimit(__rlimit_resource_t resource, const struct rlimit* limit)
{
    static const auto real = nextDefinition<int (*)(__rlimit_resource_t, const struct rlimit*)>("setrlimit");
    changed(Changer::Limits, "setrlimit");
    return real(resource, limit);
}

// Code built for 64-bit file offsets has its setrlimit calls turned into calls of this symbol, so
// hooking setrlimit alone would miss them.
int setrlimit64(__rlimit_resource_t resource, const struct rlimit64* limit)
{
    static const auto real = nextDefinition<int (*)(__rlimit_resource_t, const struct rlimit64*)>("setrlimit64");
    changed(Changer::Limits, "setrlimit64");
    return real(resource, limit);
}

int prlimit(pid_t process, enum __rlimit_resource resource, const struct rlimit* limit, struct rlimit* old)
{
    static const auto real =
        nextDefinition<int (*)(pid_t, enum __rlimit_resource, const struct rlimit*, struct rlimit*)>("prlimit");
    if (limit != nullptr) {
        changed(Changer::Limits, "prlimit");
    }
    return real(process, resource, limit, old);
}

int prctl(int option, ...)
{
    // The real function is called through a type with four fixed arguments, since a va_list cannot
    // be handed on to a function that ends in an ellipsis.
    static const auto real =
        nextDefinition<int (*)(int, unsigned long, unsigned long, unsigned long, unsigned long)>("prctl");
    va_list arguments;
    va_start(arguments, option);
    unsigned long more[4];
    for (unsigned long& argument : more) {
        argument = va_arg(arguments, unsigned long);
    }
    va_end(arguments);
    // Other options pass unmarked; those with a row in SettingsInventory.posix.cpp are read at the
    // ends instead.
    if (option == PR_SET_TIMERSLACK) {
        changed(Changer::TimerSlack, "prctl(PR_SET_TIMERSLACK)");
    }
    return real(option, more[0], more[1], more[2], more[3]);
}

int sigaltstack(const stack_t* stack, stack_t* old)
{
    static const auto real = nextDefinition<int (*)(const stack_t*, stack_t*)>("sigaltstack");
    if (stack != nullptr) {
        changed(Changer::SignalStack, "sigaltstack");
    }
    return real(stack, old);
}

}  // extern "C"
