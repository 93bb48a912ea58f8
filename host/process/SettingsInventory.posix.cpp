// The inventory natively: the getters of the scheduler and of prctl, and
// the fields of the proc files that a process sets for itself.
#include <pthread.h>
#include <sched.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "SettingsInventory.h"

namespace mphost::state {

namespace {

// On Linux a thread id given where a call takes a process id picks that one thread. The nice value
// and the processors are kept per thread, and the process id would pick the main thread.
pid_t thisThread()
{
    return static_cast<pid_t>(syscall(SYS_gettid));
}

// A prctl getter that answers its value, and one that writes it through its
// second argument.
template <int Get>
std::string prctlAnswer()
{
    // The unused arguments are passed as zeros because some getters, such as PR_GET_NO_NEW_PRIVS
    // and PR_GET_THP_DISABLE, fail when they are not.
    return std::to_string(prctl(Get, 0, 0, 0, 0));
}
template <int Get>
std::string prctlWritten()
{
    int value = 0;
    return prctl(Get, &value, 0, 0, 0) == 0 ? std::to_string(value) : "?";
}
template <int Set>
bool prctlSet(const std::string& saved)
{
    // A saved "?" means that the getter failed and there is no value to put back; strtoul would
    // read it as 0 and that would be set.
    return saved != "?" && prctl(Set, std::strtoul(saved.c_str(), nullptr, 10), 0, 0, 0) == 0;
}

// The lines of a proc file that start with one of `names`.
std::string procFields(const char* file, std::initializer_list<const char*> names)
{
    std::ifstream status(file);
    std::string line;
    std::string fields;
    while (std::getline(status, line)) {
        for (const char* name : names) {
            // The colon right after the name tells a whole name from the start of a longer one:
            // "Seccomp" takes the line "Seccomp:" but not "Seccomp_filters:", which has its own
            // entry in the list.
            if (line.rfind(name, 0) == 0 && line.size() > std::strlen(name) && line[std::strlen(name)] == ':') {
                fields += (fields.empty() ? "" : ", ") + line;
            }
        }
    }
    return fields;
}

// Answers the first line only, without its newline, which is all that the one-value files read
// here hold. A file that cannot be opened gives an empty text.
std::string wholeFile(const char* path)
{
    std::ifstream file(path);
    std::string text;
    std::getline(file, text);
    return text;
}

bool writeFile(const char* path, const std::string& text)
{
    std::ofstream file(path);
    // Adds the newline that wholeFile dropped.
    file << text << "\n";
    return static_cast<bool>(file);
}

// Lists the processors by number in a form that restoreProcessors can read back: a set of 0, 1 and
// 4 becomes "0,1,4".
std::string processors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(thisThread(), sizeof(set), &set) != 0) {
        return "?";
    }
    std::string list;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) {
            list += (list.empty() ? "" : ",") + std::to_string(cpu);
        }
    }
    return list;
}

// Splits the list at its commas and sets one bit per number. A failed reading "?" goes through the
// loop too, but it is checked before the system call, so it changes nothing.
bool restoreProcessors(const std::string& saved)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::istringstream list(saved);
    std::string cpu;
    while (std::getline(list, cpu, ',')) {
        CPU_SET(std::atoi(cpu.c_str()), &set);
    }
    return saved != "?" && sched_setaffinity(thisThread(), sizeof(set), &set) == 0;
}

// The C library has no wrappers for the ioprio calls, so the number is given here and they go
// through syscall. The 0 that follows it in the calls means the calling thread.
constexpr long ioprioWhoProcess = 1;

std::string ioPriority()
{
    return std::to_string(syscall(SYS_ioprio_get, ioprioWhoProcess, 0));
}

std::string threadName()
{
    // A thread name takes up to 16 bytes with its ending zero; the zeroed array has one more, so
    // the text is ended in every case.
    char name[17] = {};
    prctl(PR_GET_NAME, name, 0, 0, 0);
    return std::string("\"") + name + "\"";
}

bool restoreThreadName(const std::string& saved)
{
    // Takes off the quotes that threadName put on: "worker" with its quotes has 8 characters, and
    // the 6 from place 1 on are the name.
    const std::string name = saved.size() >= 2 ? saved.substr(1, saved.size() - 2) : saved;
    return prctl(PR_SET_NAME, name.c_str(), 0, 0, 0) == 0;
}

// The interval timers, whether armed and at which interval: their time left
// runs by itself.
std::string intervalTimers()
{
    std::string text;
    for (const int which : {ITIMER_REAL, ITIMER_VIRTUAL, ITIMER_PROF}) {
        itimerval timer{};
        getitimer(which, &timer);
        // A timer with no time left is off. One set to fire once has an interval of 0 and reads
        // "armed every 0 us".
        const bool armed = timer.it_value.tv_sec != 0 || timer.it_value.tv_usec != 0;
        // The interval in microseconds: 1 s and 500000 us read 1500000.
        text += (text.empty() ? "" : ", ") + std::string(armed ? "armed" : "off") + " every " +
                std::to_string(timer.it_interval.tv_sec * 1000000 + timer.it_interval.tv_usec) + " us";
    }
    return text;
}

// The saved text holds no time left, so a timer that was running could not be set again as it was.
// Only when all three were off are they all zeroed, which also stops one set by alarm, as that
// uses ITIMER_REAL.
bool disarmTimers(const std::string& saved)
{
    if (saved.find("armed") != std::string::npos) {
        return false;  // armed before the library: left as they are
    }
    for (const int which : {ITIMER_REAL, ITIMER_VIRTUAL, ITIMER_PROF}) {
        const itimerval off{};
        setitimer(which, &off, nullptr);
    }
    return true;
}

const char* const hostThreadHarm = "the host's thread keeps the library's setting after it is gone";
const char* const processHarm = "the host's process keeps the library's setting after it is gone";

}  // namespace

const std::vector<InventoryRow>& inventoryRows()
{
    // Built once, on the first call. A row whose restore is null is reported but not put back; the
    // no-new-privileges flag, for one, cannot be cleared once it is set.
    static const std::vector<InventoryRow> rows = {
        {"the calling thread's nice value", "setpriority or nice", hostThreadHarm,
         [] { return std::to_string(getpriority(PRIO_PROCESS, static_cast<id_t>(thisThread()))); },
         [](const std::string& saved) {
             // atoi keeps the sign of a negative nice value. Going back to a lower value can need
             // a privilege, and the row then answers false.
             return setpriority(PRIO_PROCESS, static_cast<id_t>(thisThread()), std::atoi(saved.c_str())) == 0;
         }},
        {"the processors the calling thread may run on", "sched_setaffinity or pthread_setaffinity_np",
         "the host's thread then runs on the library's processors only", processors, restoreProcessors},
        {"the calling thread's I/O priority", "ioprio_set", hostThreadHarm, ioPriority,
         [](const std::string& saved) {
             return syscall(SYS_ioprio_set, ioprioWhoProcess, 0, std::atol(saved.c_str())) == 0;
         }},
        {"the calling thread's name", "prctl(PR_SET_NAME) or pthread_setname_np",
         "the host's thread then shows under the library's name", threadName, restoreThreadName},
        {"the process's dumpable flag", "prctl(PR_SET_DUMPABLE)", processHarm, prctlAnswer<PR_GET_DUMPABLE>,
         prctlSet<PR_SET_DUMPABLE>},
        {"the signal the process gets when its parent ends", "prctl(PR_SET_PDEATHSIG)", processHarm,
         prctlWritten<PR_GET_PDEATHSIG>, prctlSet<PR_SET_PDEATHSIG>},
        {"the process's child-subreaper flag", "prctl(PR_SET_CHILD_SUBREAPER)", processHarm,
         prctlWritten<PR_GET_CHILD_SUBREAPER>, prctlSet<PR_SET_CHILD_SUBREAPER>},
        {"the keep-capabilities flag", "prctl(PR_SET_KEEPCAPS)", processHarm, prctlAnswer<PR_GET_KEEPCAPS>,
         prctlSet<PR_SET_KEEPCAPS>},
        {"the no-new-privileges flag", "prctl(PR_SET_NO_NEW_PRIVS)",
         "the host then can never start a program with more privileges", prctlAnswer<PR_GET_NO_NEW_PRIVS>, nullptr},
        {"the transparent huge pages switch", "prctl(PR_SET_THP_DISABLE)", processHarm, prctlAnswer<PR_GET_THP_DISABLE>,
         prctlSet<PR_SET_THP_DISABLE>},
        {"the machine-check kill policy", "prctl(PR_MCE_KILL)", processHarm, prctlAnswer<PR_MCE_KILL_GET>,
         [](const std::string& saved) {
             // PR_MCE_KILL takes a sub-command first and the policy after it, so prctlSet, which
             // passes the value right after the option, does not fit here.
             return prctl(PR_MCE_KILL, PR_MCE_KILL_SET, std::strtoul(saved.c_str(), nullptr, 10), 0, 0) == 0;
         }},
        {"the speculative store bypass control", "prctl(PR_SET_SPECULATION_CTRL)", processHarm,
         [] { return std::to_string(prctl(PR_GET_SPECULATION_CTRL, PR_SPEC_STORE_BYPASS, 0, 0, 0)); }, nullptr},
        {"the process's personality", "personality", processHarm,
         [] { return std::to_string(personality(0xffffffff)); },
         [](const std::string& saved) {
             // The getter's 0xffffffff asks without setting. The setter answers the former
             // personality, which may be any other number, so only -1 counts as a failure.
             return personality(static_cast<unsigned long>(std::strtoul(saved.c_str(), nullptr, 10))) != -1;
         }},
        {"the process's interval timers", "setitimer or alarm",
         "their signal then comes to the host, which never asked for it", intervalTimers, disarmTimers},
        {"the calling thread's seccomp filter and capabilities", "seccomp, prctl(PR_SET_SECCOMP) or capset",
         "the host's thread then may no longer do what it could",
         [] {
             // Read through thread-self because seccomp and the capabilities belong to a thread;
             // /proc/self/status would show those of the main thread.
             return procFields("/proc/thread-self/status",
                               {"Seccomp", "Seccomp_filters", "CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"});
         },
         nullptr},
        {"the process's core-dump filter", "a write to /proc/self/coredump_filter", processHarm,
         [] { return wholeFile("/proc/self/coredump_filter"); },
         [](const std::string& saved) { return writeFile("/proc/self/coredump_filter", saved); }},
        {"the process's out-of-memory score adjustment", "a write to /proc/self/oom_score_adj",
         "the system then ends the host before other processes, or after them, when memory runs out",
         [] { return wholeFile("/proc/self/oom_score_adj"); },
         [](const std::string& saved) { return writeFile("/proc/self/oom_score_adj", saved); }},
    };
    return rows;
}

}  // namespace mphost::state
