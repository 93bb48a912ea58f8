// The POSIX half of the interruption: the signals' handler only writes the
// signal's number into a pipe; a thread of mphost's reads it and acts.
// A signal mphost was started with ignored (a job run with nohup, in the
// background of a shell without job control) stays ignored.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>

#include "Interruption.h"

namespace mphost::interruption {

namespace {

int signalPipe[2] = {-1, -1};

struct Interruption {
    int signal;
    const char* cause;
    int exitCode;
};
constexpr Interruption interruptions[] = {
    {SIGINT, "SIGINT (Ctrl+C)", 130},
    {SIGTERM, "SIGTERM", 143},
    {SIGHUP, "SIGHUP (the terminal closed)", 129},
};

void onSignal(int number)
{
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(number);
    const ssize_t written = write(signalPipe[1], &byte, 1);
    (void)written;
    errno = saved;
}

void watchSignals()
{
    unsigned char byte = 0;
    for (;;) {
        const ssize_t got = read(signalPipe[0], &byte, 1);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got != 1) {
            return;
        }
        for (const Interruption& known : interruptions) {
            if (known.signal == byte) {
                interrupted(known.cause, known.exitCode);
            }
        }
    }
}

}  // namespace

void arm()
{
    if (signalPipe[0] >= 0 || pipe2(signalPipe, O_CLOEXEC) != 0) {
        return;
    }
    std::thread(watchSignals).detach();
    for (const Interruption& known : interruptions) {
        struct sigaction action {};
        struct sigaction before {};
        sigaction(known.signal, nullptr, &before);
        if (before.sa_handler == SIG_IGN) {
            continue;
        }
        action.sa_handler = onSignal;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaction(known.signal, &action, nullptr);
    }
}

void leaveToParent()
{}

void endChild(intptr_t child)
{
    const auto pid = static_cast<pid_t>(child);
    kill(-pid, SIGKILL);  // its process group: what the library started
    kill(pid, SIGKILL);
}

void awaitChild(intptr_t child)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0 &&
           std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void endNow(int exitCode)
{
    _exit(exitCode);
}

}  // namespace mphost::interruption
