// The Windows half of the call clock. Windows does not tell a thread's time
// on a run queue; under Wine on Linux each Windows thread is a Linux
// thread, and a 32-bit one reads Linux's figure itself, by the system's own
// calls (int 0x80): the file is opened by the very thread it describes,
// which a file opened through Wine is not (its server opens it).
#include <windows.h>

#include "../base/Wine.h"
#include "CallClock.h"

namespace mphost::timing {

namespace {

#if defined(__i386__) && defined(__GNUC__)
#define MP_LINUX_I386_SYSCALLS 1
// Linux's i386 system calls: their numbers, and the call with up to five
// arguments in ebx, ecx, edx, esi and edi.
constexpr long linuxOpen = 5;
constexpr long linuxClose = 6;
constexpr long linuxGetrusage = 77;
constexpr long linuxPread64 = 180;
constexpr long linuxRusageThread = 1;
// Linux's i386 struct rusage: two times, then fourteen counts, of which the
// voluntary and the involuntary switches are the last two.
struct LinuxRusage {
    long times[4];
    long counts[14];
};
long linuxCall(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0)
{
    long result = 0;
    __asm__ volatile("int $0x80" : "=a"(result) : "a"(number), "b"(a), "c"(b), "d"(c), "S"(d), "D"(e) : "memory");
    return result;
}
#endif

}  // namespace

int64_t readWaitedNanoseconds()
{
#if defined(MP_LINUX_I386_SYSCALLS)
    if (!underWineOnLinux()) {
        return -1;
    }
    const long file = linuxCall(linuxOpen, reinterpret_cast<long>("/proc/thread-self/schedstat"));
    if (file < 0) {
        return -1;
    }
    char text[96];
    const long got = linuxCall(linuxPread64, file, reinterpret_cast<long>(text), sizeof(text) - 1, 0, 0);
    linuxCall(linuxClose, file);
    return waitedOfSchedstat(text, got);
#else
    return -1;
#endif
}

int64_t contextSwitches()
{
#if defined(MP_LINUX_I386_SYSCALLS)
    LinuxRusage usage{};
    if (!underWineOnLinux() || linuxCall(linuxGetrusage, linuxRusageThread, reinterpret_cast<long>(&usage)) != 0) {
        return -1;
    }
    return static_cast<int64_t>(usage.counts[12]) + usage.counts[13];
#else
    return -1;
#endif
}

}  // namespace mphost::timing
