// The POSIX half of the child processes: fork and exec with the channel's
// and the shared record's descriptors inherited and no other, a child that
// dies with its parent, and a process group whose leftovers are ended with
// it.
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../base/Paths.h"
#include "../process/Interruption.h"
#include "../process/ProcessCounts.h"
#include "Isolation.h"

namespace mphost {

namespace {

// The children of mphost that have not ended yet; its threads start and
// end them side by side.
int unfinishedChildren = 0;
std::mutex children;

int cloexecPipe(int ends[2])
{
    return pipe2(ends, O_CLOEXEC);
}

// Every descriptor from `first` up closes when the process executes another
// program: a child keeps nothing of what mphost's caller had open (a
// shell's pipe, make's jobserver, a CI runner's), only what it is given.
// Called between fork and exec, so by system calls alone.
void closeAtExecFrom(int first)
{
#if defined(SYS_close_range)
    constexpr unsigned closeRangeCloexec = 1U << 2;  // CLOSE_RANGE_CLOEXEC
    if (syscall(SYS_close_range, static_cast<unsigned>(first), ~0U, closeRangeCloexec) == 0) {
        return;
    }
#endif
    rlimit files{};
    const rlim_t last = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 65536 ? files.rlim_cur : 65536;
    for (int descriptor = first; static_cast<rlim_t>(descriptor) < last; ++descriptor) {
        fcntl(descriptor, F_SETFD, FD_CLOEXEC);
    }
}

}  // namespace

ChildProcess::ChildProcess(const ChildTask& task) : shared(SharedRecord::create())
{
    handChildTask(shared, task);
    std::vector<std::string> arguments;
    chooseMarker();
    int channelEnds[2] = {-1, -1};
    int captureEnds[2] = {-1, -1};
    if (cloexecPipe(channelEnds) != 0 || cloexecPipe(captureEnds) != 0) {
        throw std::runtime_error("cannot make a pipe for a child process");
    }
    arguments.insert(arguments.end(),
                     {"--child-channel", std::to_string(channelEnds[1]), "--child-record", shared.handleArgument()});
    if (!folder.path().empty()) {
        arguments.insert(arguments.end(), {"--child-folder", folder.path()});
    }
    const std::string self = executablePath();
    std::vector<std::string> words = {self};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words) {
        argv.push_back(&word[0]);
    }
    argv.push_back(nullptr);
    const int parent = static_cast<int>(getpid());
    // What a child leaves behind when it dies comes to mphost, to be ended.
    becomeReaper();
    const interruption::ChildStart registered;
    std::unique_lock<std::mutex> counting(children);
    pid = fork();
    if (pid < 0) {
        throw std::runtime_error("cannot start a child process of " + self);
    }
    if (pid > 0) {
        ++unfinishedChildren;
        counting.unlock();
        interruption::childStarted(pid, [this] { return isUp(); });
    }
    if (pid == 0) {
        // No child outlives mphost; its group holds what the library starts.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        setpgid(0, 0);
        if (getppid() != parent) {
            _exit(127);
        }
        const int nothing = ::open("/dev/null", O_RDONLY);
        dup2(nothing, 0);
        dup2(captureEnds[1], 1);
        dup2(captureEnds[1], 2);
        closeAtExecFrom(3);
        fcntl(channelEnds[1], F_SETFD, 0);
        fcntl(static_cast<int>(shared.nativeHandle()), F_SETFD, 0);
        execv(self.c_str(), argv.data());
        _exit(127);
    }
    ::close(channelEnds[1]);
    ::close(captureEnds[1]);
    channel = channelEnds[0];
    capture = captureEnds[0];
    fcntl(capture, F_SETFL, fcntl(capture, F_GETFL) | O_NONBLOCK);
    fcntl(channel, F_SETFL, fcntl(channel, F_GETFL) | O_NONBLOCK);
}

ChildProcess::~ChildProcess()
{
    if (pid > 0 && !ended) {
        kill();
        ::kill(-pid, SIGKILL);
        interruption::childTakenBack(pid);
        waitpid(pid, nullptr, 0);
        endOrphans();
    }
    ::close(channel);
    ::close(capture);
}

void ChildProcess::kill()
{
    if (pid > 0 && !ended && ::kill(pid, SIGKILL) == 0) {
        killed = true;
    }
}

void ChildProcess::endOrphans()
{
    // What left the child's group (setsid) came to mphost, its reaper, when
    // the child died; with no other child of mphost running, every child of
    // mphost is such an orphan.
    const std::lock_guard<std::mutex> counting(children);
    if (--unfinishedChildren == 0) {
        endStartedProcesses();
    }
}

void ChildProcess::drainOutput()
{
    char buffer[8192];
    ssize_t got = 0;
    while ((got = ::read(capture, buffer, sizeof(buffer))) > 0) {
        captured(buffer, static_cast<size_t>(got));
    }
}

bool ChildProcess::pump(int milliseconds)
{
    pollfd ready[2] = {{channel, POLLIN, 0}, {capture, POLLIN, 0}};
    poll(ready, 2, milliseconds);
    // The channel first: all output that came before its frames is then in
    // the capture when it is drained.
    char buffer[8192];
    bool open = true;
    while (true) {
        const ssize_t got = ::read(channel, buffer, sizeof(buffer));
        if (got > 0) {
            reader.feed(buffer, static_cast<size_t>(got));
            continue;
        }
        open = got < 0 && (errno == EAGAIN || errno == EINTR);
        break;
    }
    drainOutput();
    return open;
}

ChildEnd ChildProcess::finish(int graceMilliseconds)
{
    if (ended) {
        return end;
    }
    int status = 0;
    const int64_t deadline = nowMilliseconds() + graceMilliseconds;
    // Waited for without reaping it: while it is not reaped its pid, and the
    // id of its process group, cannot be another process's.
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0) {
        if (nowMilliseconds() >= deadline) {
            kill();
            waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
            break;
        }
        drainOutput();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::kill(-pid, SIGKILL);
    interruption::childTakenBack(pid);
    waitpid(pid, &status, 0);
    drainOutput();
    ended = true;
    endOrphans();
    end.signalled = WIFSIGNALED(status);
    end.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    end.killed = killed;
    return end;
}

}  // namespace mphost
