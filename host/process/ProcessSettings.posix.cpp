// The settings of a POSIX process that a library changes for its host too:
// the file-creation mask, the descriptors 0 to 2, the resource limits, and
// of the calling thread its timer slack and its alternate signal stack.
// Each is read when one of the functions that change it was called in the
// library call (ProcessStateCalls.posix.cpp, which also names that
// function) and at the ends; a direct system call shows at the ends only.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "../base/Sanitized.h"
#include "ProcessState.h"
#include "ProcessStateProbes.h"

namespace mphost::state {

namespace {

// "(umask)" for the function that made the change, or where none was
// seen, "(a direct system call)".
std::string madeBy(Changer item)
{
    const char* function = changedBy(item);
    return function != nullptr ? std::string(" (") + function + ")" : std::string(" (a direct system call)");
}

std::string octal(unsigned value)
{
    char text[8];
    std::snprintf(text, sizeof(text), "%03o", value);
    return text;
}

// ---- the file-creation mask, read from the process's status: umask()
// reads it only by setting it ----

std::string fileMask()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0) {
            return std::to_string(std::stoul(line.substr(6), nullptr, 8));
        }
    }
    return "";
}
std::string savedFileMask;

std::string describeFileMask(const std::string& saved, const std::string& now)
{
    const unsigned before = static_cast<unsigned>(std::stoul(saved));
    const unsigned after = static_cast<unsigned>(std::stoul(now));
    const bool opened = (before & 002) != 0 && (after & 002) == 0;
    return octal(before) + " \u2192 " + octal(after) + madeBy(Changer::FileMask) + "; every file the host creates " +
           (opened ? "afterwards is writable by every user of the machine"
                   : "afterwards gets other permissions than it asks for");
}

// ---- the descriptors 0 to 2: what each one is, by device and file ----

constexpr const char* standardNames[3] = {"0 (standard input)", "1 (standard output)", "2 (standard error)"};
std::array<int, 3> savedStandard = {-1, -1, -1};

std::string identity(int descriptor)
{
    struct stat file {};
    if (fstat(descriptor, &file) != 0) {
        return "closed";
    }
    return std::to_string(file.st_dev) + ":" + std::to_string(file.st_ino) + ":" + std::to_string(file.st_rdev);
}

std::string standardDescriptors()
{
    return identity(0) + " " + identity(1) + " " + identity(2);
}

std::string pathOf(int descriptor)
{
    char link[64];
    std::snprintf(link, sizeof(link), "/proc/self/fd/%d", descriptor);
    char target[512] = {};
    const ssize_t size = readlink(link, target, sizeof(target) - 1);
    return size > 0 ? std::string(target, static_cast<size_t>(size)) : std::string("another file");
}

void saveStandard()
{
    for (int descriptor = 0; descriptor < 3; ++descriptor) {
        if (savedStandard[descriptor] >= 0) {
            close(savedStandard[descriptor]);
        }
        // Kept above the numbers a library's own files take, and inside the
        // 64 a process's table starts with: growing it in a process with
        // threads waits for the kernel's RCU grace period, about 20 ms in
        // every child.
        savedStandard[descriptor] = fcntl(descriptor, F_DUPFD_CLOEXEC, 48);
    }
}

void restoreStandard()
{
    for (int descriptor = 0; descriptor < 3; ++descriptor) {
        if (identity(descriptor) == (savedStandard[descriptor] >= 0 ? identity(savedStandard[descriptor]) : "closed")) {
            continue;
        }
        if (savedStandard[descriptor] >= 0) {
            dup2(savedStandard[descriptor], descriptor);
        } else {
            close(descriptor);
        }
    }
}

std::string describeStandard(const std::string&, const std::string&)
{
    std::string text;
    bool closed = false;
    for (int descriptor = 0; descriptor < 3; ++descriptor) {
        const std::string was = savedStandard[descriptor] >= 0 ? identity(savedStandard[descriptor]) : "closed";
        const std::string now = identity(descriptor);
        if (now == was) {
            continue;
        }
        closed = closed || now == "closed";
        text += (text.empty() ? "descriptor " : "; descriptor ") + std::string(standardNames[descriptor]) +
                (now == "closed" ? std::string(" closed") : " now " + pathOf(descriptor));
    }
    return text + madeBy(Changer::StandardDescriptors) +
           (closed ? "; the host's next file then takes that number, and what it prints goes into that file"
                   : "; what the host reads or prints there then goes elsewhere");
}

// ---- the resource limits ----

struct Limit {
    int resource;
    const char* what;
};
constexpr Limit limits[] = {
    {RLIMIT_NOFILE, "open files"},    {RLIMIT_STACK, "the stack's size"}, {RLIMIT_CORE, "core dumps"},
    {RLIMIT_AS, "the address space"}, {RLIMIT_DATA, "the data segment"},  {RLIMIT_FSIZE, "a file's size"},
    {RLIMIT_NPROC, "processes"},      {RLIMIT_MEMLOCK, "locked memory"},  {RLIMIT_CPU, "processor time"},
};
rlimit savedLimits[std::size(limits)];

std::string limitText(rlim_t value)
{
    return value == RLIM_INFINITY ? std::string("unlimited") : std::to_string(value);
}

std::string resourceLimits()
{
    std::string text;
    for (const Limit& limit : limits) {
        rlimit now{};
        getrlimit(limit.resource, &now);
        text += limitText(now.rlim_cur) + "/" + limitText(now.rlim_max) + " ";
    }
    return text;
}

std::string describeLimits(const std::string&, const std::string&)
{
    std::string text;
    for (size_t i = 0; i < std::size(limits); ++i) {
        rlimit now{};
        getrlimit(limits[i].resource, &now);
        if (now.rlim_cur != savedLimits[i].rlim_cur || now.rlim_max != savedLimits[i].rlim_max) {
            text += (text.empty() ? "the limit of " : "; the limit of ") + std::string(limits[i].what) + " " +
                    limitText(savedLimits[i].rlim_cur) + " \u2192 " + limitText(now.rlim_cur);
        }
    }
    return text + madeBy(Changer::Limits) +
           "; the host then runs out of what it was allowed, or keeps what it "
           "was not";
}

// ---- the calling thread's timer slack ----

std::string timerSlack()
{
    return std::to_string(prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0));
}
std::string savedSlack;

// ---- the calling thread's alternate signal stack: mphost's crash
// handlers' own, or none; any other is the library's (not read under the
// sanitizers, which give each thread one of their own) ----

stack_t crashHandlersStack{};
pthread_t crashHandlersThread{};

#if !defined(MP_SANITIZED)

std::string signalStack()
{
    stack_t stack{};
    if (sigaltstack(nullptr, &stack) != 0 || (stack.ss_flags & SS_DISABLE) != 0 ||
        stack.ss_sp == crashHandlersStack.ss_sp) {
        return "";
    }
    char text[64];
    std::snprintf(text, sizeof(text), "%p, %zu bytes", stack.ss_sp, stack.ss_size);
    return text;
}

// The thread that had mphost's gets it back; any other has none.
void restoreSignalStack()
{
    stack_t none{};
    none.ss_flags = SS_DISABLE;
    const bool crashHandlers =
        crashHandlersStack.ss_sp != nullptr && pthread_equal(pthread_self(), crashHandlersThread);
    sigaltstack(crashHandlers ? &crashHandlersStack : &none, nullptr);
}
#endif

}  // namespace

void knownSignalStack(void* base, size_t size)
{
    crashHandlersStack.ss_sp = base;
    crashHandlersStack.ss_size = size;
    crashHandlersStack.ss_flags = 0;
    crashHandlersThread = pthread_self();
}

std::vector<Probe> settingProbes()
{
    std::vector<Probe> probes = {
        {"the file-creation mask", Reading::WhenChanged, [] { savedFileMask = fileMask(); }, fileMask,
         [] { umask(static_cast<mode_t>(std::stoul(savedFileMask))); }, describeFileMask},
        {"the standard descriptors", Reading::WhenChanged, saveStandard, standardDescriptors, restoreStandard,
         describeStandard},
        {"the resource limits", Reading::WhenChanged,
         [] {
             for (size_t i = 0; i < std::size(limits); ++i) {
                 getrlimit(limits[i].resource, &savedLimits[i]);
             }
         },
         resourceLimits,
         [] {
             for (size_t i = 0; i < std::size(limits); ++i) {
                 setrlimit(limits[i].resource, &savedLimits[i]);
             }
         },
         describeLimits},
        {"the calling thread's timer slack", Reading::WhenChanged, [] { savedSlack = timerSlack(); }, timerSlack,
         [] { prctl(PR_SET_TIMERSLACK, std::stoul(savedSlack), 0, 0, 0); },
         [](const std::string& saved, const std::string& now) {
             return saved + " ns \u2192 " + now + " ns" + madeBy(Changer::TimerSlack) +
                    "; the host's timers and waits on that thread then wake at the library's precision, which costs "
                    "power or lateness";
         }},
    };
#if !defined(MP_SANITIZED)
    // The sanitizers give each thread an alternate stack of their own.
    probes.push_back({"the calling thread's alternate signal stack", Reading::WhenChanged, [] {}, signalStack,
                      restoreSignalStack,
                      [](const std::string&, const std::string& now) {
                          return "a stack of the library's at " + now + madeBy(Changer::SignalStack) +
                                 "; the host's crash handling on that thread then runs on memory that is gone once "
                                 "the library is unloaded";
                      }});
#endif
    return probes;
}

}  // namespace mphost::state
