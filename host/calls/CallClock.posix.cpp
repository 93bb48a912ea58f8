// The POSIX half of the call clock: Linux's scheduler tells each thread's
// time on a run queue in /proc/thread-self/schedstat ("run ns, waited ns,
// slices"). The file is opened for each reading (a reading the count of
// switches calls for), so that no descriptor of mphost's stays open beside
// the library's (the handle checks count them), and by system call, past
// the interposers that watch the library's files.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "CallClock.h"

namespace mphost::timing {

int64_t readWaitedNanoseconds()
{
    const long file = syscall(SYS_openat, AT_FDCWD, "/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        return -1;
    }
    char text[96];
    const long got = syscall(SYS_pread64, file, text, sizeof(text) - 1, 0L);
    syscall(SYS_close, file);
    return waitedOfSchedstat(text, got);
}

int64_t contextSwitches()
{
    rusage usage{};
    if (syscall(SYS_getrusage, RUSAGE_THREAD, &usage) != 0) {
        return -1;
    }
    return static_cast<int64_t>(usage.ru_nvcsw) + usage.ru_nivcsw;
}

}  // namespace mphost::timing
