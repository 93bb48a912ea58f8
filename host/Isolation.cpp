/*
 * Runs work in a child process, so that a crash or a hang in a host call ends the child and not
 * its parent. In the child, armChild comes first; beginCall and endCall then bracket each host
 * call, while setCallPlace and recordLine keep its context. A crash handler or the watching thread
 * writes that context to a note file just before the process ends. In the parent, ChildProcess
 * starts the same executable again and reads its output line by line, and finish combines the note
 * with the exit status into a ChildOutcome.
 */
#include "Isolation.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "MpTestHost.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace mphost {

namespace {

// What the child keeps for its note. The strings change only between host
// calls, so the crash handler may read them without the lock.
struct ChildState {
    // Keeps the strings and the record steady while the watching thread writes them out.
    std::mutex lock;
    std::string call;
    std::string where;
    std::vector<std::string> record;
    // Atomic because the watching thread polls it without the lock, and endCall clears it without
    // the lock.
    std::atomic<bool> inCall{false};
    std::atomic<int64_t> callStarted{0};  // steady clock, milliseconds
    int timeoutMilliseconds = 10000;
#if defined(_WIN32)
    HANDLE note = INVALID_HANDLE_VALUE;
#else
    int note = -1;
    uintptr_t stackTop = 0;
    size_t stackSize = 0;
#endif
};

// Null in a process that was never armed; there the recording functions do nothing. Once set it is
// never freed, since the handlers and the watching thread use it until the end.
ChildState* child = nullptr;

int64_t nowMilliseconds()
{
    // The steady clock does not jump when the system time is changed, so neither timeouts nor
    // deadlines are upset.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Writes without allocating: also called from a crash handler.
void writeNote(const char* text, size_t length)
{
    // A write may take only part of the text, so the rest is tried again. On failure it gives up,
    // as there is no other place to report to.
    while (length > 0) {
#if defined(_WIN32)
        DWORD written = 0;
        if (!WriteFile(child->note, text, static_cast<DWORD>(length), &written, nullptr) || written == 0) {
            return;
        }
#else
        const ssize_t written = ::write(child->note, text, length);
        if (written <= 0) {
            return;
        }
#endif
        text += written;
        length -= static_cast<size_t>(written);
    }
}

// Takes literals directly; without this overload they would become std::string objects, which may
// allocate inside a crash handler.
void writeNote(const char* text)
{
    writeNote(text, std::strlen(text));
}

void writeNote(const std::string& text)
{
    writeNote(text.data(), text.size());
}

// "WHAT in CALL", then the place, then the recorded session lines.
void writeDeath(const char* what, const char* joiner)
{
    // finish reads this layout by line: the message, the place, then the record. The place gets
    // its line even when it is empty, and a newline inside the call or the place would shift what
    // follows.
    writeNote(what);
    if (child->inCall.load()) {
        writeNote(joiner);
        writeNote(child->call);
    } else {
        writeNote(" between host calls");
    }
    writeNote("\n");
    writeNote(child->where);
    writeNote("\n");
    for (const std::string& line : child->record) {
        writeNote(line);
        writeNote("\n");
    }
}

// Looks every 20 ms, so a timeout is noticed slightly late. The first checks do without the lock;
// the flag is then read again under it, since the call may have ended while this thread waited.
// Holding the lock keeps the strings unchanged during the writing.
void watch()
{
    while (true) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!child->inCall.load()) {
            continue;
        }
        const int64_t running = nowMilliseconds() - child->callStarted.load();
        if (running < child->timeoutMilliseconds) {
            continue;
        }
        std::lock_guard<std::mutex> guard(child->lock);
        if (!child->inCall.load()) {
            continue;
        }
        const int timeout = child->timeoutMilliseconds;
        // Whole seconds are written without a fraction, others with one digit: 10000 gives "10"
        // and 2500 gives "2.5". failureKey searches for this wording, so the two must change
        // together.
        const std::string what =
            "did not return within " +
            (timeout % 1000 == 0 ? std::to_string(timeout / 1000)
                                 : std::to_string(timeout / 1000) + "." + std::to_string(timeout % 1000 / 100)) +
            " s";
        writeDeath(what.c_str(), " from ");
#if defined(_WIN32)
        TerminateProcess(GetCurrentProcess(), 3);
#endif
        // Leaves without destructors or exit handlers, which could wait for something the hanging
        // call holds.
        _exit(3);
    }
}

#if defined(_WIN32)

// Answers null for a code without a name here; the caller then writes the number.
const char* exceptionName(DWORD code)
{
    switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
        return "crashed: access violation";
    case EXCEPTION_STACK_OVERFLOW:
        return "crashed: stack overflow";
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
        return "crashed: division by zero";
    case EXCEPTION_ILLEGAL_INSTRUCTION:
        return "crashed: illegal instruction";
    case EXCEPTION_IN_PAGE_ERROR:
        return "crashed: in-page error";
    case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
        return "crashed: array bounds exceeded";
    default:
        return nullptr;
    }
}

LONG WINAPI onUnhandledException(EXCEPTION_POINTERS* info)
{
    const DWORD code = info->ExceptionRecord->ExceptionCode;
    const char* name = exceptionName(code);
    // A buffer on the stack, as the heap may be damaged at this point.
    char other[48];
    if (name == nullptr) {
        std::snprintf(other, sizeof(other), "crashed: exception 0x%08lX", static_cast<unsigned long>(code));
        name = other;
    }
    writeDeath(name, " in ");
    // Ending with the exception code lets finish recognise a crash even if the note could not be
    // written.
    TerminateProcess(GetCurrentProcess(), code);
    return EXCEPTION_EXECUTE_HANDLER;
}

// abort does not pass through the exception filter, so it needs a handler of its own. Exit code 3
// does not count as a crash in finish; the note is what reports this death.
void onAbort(int)
{
    writeDeath("crashed: abort", " in ");
    TerminateProcess(GetCurrentProcess(), 3);
}

#else

void onSignal(int signalNumber, siginfo_t* info, void*)
{
    const char* name = "crashed: a signal";
    switch (signalNumber) {
    case SIGSEGV: {
        const auto address = reinterpret_cast<uintptr_t>(info->si_addr);
        // The stack grows down from stackTop, with 64 KiB of tolerance past its size: on an 8 MiB
        // stack, a fault 8 MiB and 4 KiB below the top counts as an overflow. A null address lies
        // much too far below and is a segmentation fault.
        const bool inStack = address < child->stackTop && child->stackTop - address < child->stackSize + 65536;
        name = inStack ? "crashed: stack overflow" : "crashed: segmentation fault";
        break;
    }
    case SIGBUS:
        name = "crashed: bus error";
        break;
    case SIGILL:
        name = "crashed: illegal instruction";
        break;
    case SIGFPE:
        name = "crashed: arithmetic exception";
        break;
    case SIGABRT:
        name = "crashed: abort";
        break;
    default:
        break;
    }
    writeDeath(name, " in ");
    // The default action ends the child with the signal itself.
    signal(signalNumber, SIG_DFL);
    // The signal is blocked while its handler runs, so it takes effect on return. The parent then
    // sees a child ended by a signal.
    raise(signalNumber);
}

#endif

}  // namespace

// Call it once, before the first host call and on the thread that makes those calls: the stack
// bounds, the stack guarantee and the alternate stack all belong to the calling thread.
void armChild(const std::string& notePath, int timeoutMilliseconds)
{
    // Set before any handler or thread exists, because those use it without a null check.
    child = new ChildState();
    child->timeoutMilliseconds = timeoutMilliseconds;
#if defined(_WIN32)
    child->note = CreateFileA(notePath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    // No dialogs: a crash must end the child at once.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    ULONG guarantee = 64 * 1024;  // room for the handler after a stack overflow
    SetThreadStackGuarantee(&guarantee);
    SetUnhandledExceptionFilter(onUnhandledException);
    signal(SIGABRT, onAbort);
#else
    // Opened in advance, so that the handler only has to write. An empty file means that nothing
    // went wrong.
    child->note = ::open(notePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int top = 0;
    // The address of a local stands for the top of the stack; calls made from here on lie below
    // it.
    child->stackTop = reinterpret_cast<uintptr_t>(&top);
    rlimit limit{};
    // Without a readable, finite limit, 8 MiB is assumed.
    child->stackSize = getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                           ? static_cast<size_t>(limit.rlim_cur)
                           : size_t{8} << 20;
    // The handler runs on a stack of its own, so that it also runs after a
    // stack overflow.
    static char alternate[256 * 1024];
    stack_t stack{};
    stack.ss_sp = alternate;
    stack.ss_size = sizeof(alternate);
    sigaltstack(&stack, nullptr);
    struct sigaction action {};
    action.sa_sigaction = onSignal;
    // SA_SIGINFO supplies the fault address, and SA_ONSTACK selects the alternate stack; without
    // it the handler could not start after an overflow.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (int signalNumber : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
        sigaction(signalNumber, &action, nullptr);
    }
#endif
    // Detached because watch never returns; the thread ends with the process.
    std::thread(watch).detach();
}

void setCallPlace(const std::string& where)
{
    if (child != nullptr) {
        std::lock_guard<std::mutex> guard(child->lock);
        child->where = where;
    }
}

void beginCall(const std::string& call)
{
    if (child == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> guard(child->lock);
    child->call = call;
    // The time is stored before the flag. The other way round, the watching thread could see the
    // flag with the previous call's start time and report a timeout at once.
    child->callStarted.store(nowMilliseconds());
    child->inCall.store(true);
}

// Still answers the call after endCall, which clears only the flag.
std::string lastCall()
{
    if (child == nullptr) {
        return "a host call";
    }
    std::lock_guard<std::mutex> guard(child->lock);
    return child->call;
}

void endCall()
{
    if (child != nullptr) {
        child->inCall.store(false);
    }
}

// The lines pile up until clearRecord and are written out only if the child dies.
void recordLine(const std::string& line)
{
    if (child != nullptr) {
        std::lock_guard<std::mutex> guard(child->lock);
        child->record.push_back(line);
    }
}

void clearRecord()
{
    if (child != nullptr) {
        std::lock_guard<std::mutex> guard(child->lock);
        child->record.clear();
    }
}

// Removes the timeout from a hang's message, so that the same hang gets the same key under another
// limit: "did not return within 2.5 s from f" becomes "did not return from f". Other messages come
// back unchanged.
std::string failureKey(const std::string& message)
{
    const size_t within = message.find("within ");
    const size_t from = message.find(" s from ");
    if (within == std::string::npos || from == std::string::npos || from < within) {
        return message;
    }
    return message.substr(0, within) + message.substr(from + 3);
}

#if defined(_WIN32)

namespace {

std::string quotedArgument(const std::string& argument)
{
    // An empty argument needs quotes too, or it would vanish from the command line.
    if (!argument.empty() && argument.find_first_of(" \t\"") == std::string::npos) {
        return argument;
    }
    std::string quoted = "\"";
    size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            ++backslashes;
        } else if (c == '"') {
            quoted.append(backslashes * 2 + 1, '\\');
            backslashes = 0;
        } else {
            backslashes = 0;
        }
        quoted.push_back(c);
    }
    // Doubles backslashes at the end, so that the last one does not escape the closing quote.
    quoted.append(backslashes, '\\');
    return quoted + "\"";
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& arguments, const std::string& note, bool readOutput,
                           bool quiet)
    : notePath(note)
{
    const std::string self = executablePath();
    std::string commandLine = quotedArgument(self);
    for (const std::string& argument : arguments) {
        commandLine += " " + quotedArgument(argument);
    }
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    if (readOutput) {
        if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
            throw std::runtime_error("cannot make a pipe for a child process");
        }
        // The child inherits only the write end.
        SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    }
    STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = readOutput ? writeEnd : GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = readOutput && quiet ? writeEnd : GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    // CreateProcessA takes a writable command line, hence the copy with its own terminator.
    std::vector<char> line(commandLine.begin(), commandLine.end());
    line.push_back('\0');
    const BOOL started =
        CreateProcessA(self.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info);
    // The parent's copy must go, or the pipe would stay open after the child ends and readMore
    // would never see its end.
    if (writeEnd != nullptr) {
        CloseHandle(writeEnd);
    }
    if (!started) {
        if (readEnd != nullptr) {
            CloseHandle(readEnd);
        }
        throw std::runtime_error("cannot start a child process of " + self);
    }
    CloseHandle(info.hThread);
    process = info.hProcess;
    output = readEnd;
}

ChildProcess::~ChildProcess()
{
    // After finish the handle is null and nothing is left to stop.
    if (process != nullptr) {
        stop();
        WaitForSingleObject(process, INFINITE);
        CloseHandle(process);
    }
    if (output != nullptr) {
        CloseHandle(output);
    }
}

void ChildProcess::stop()
{
    // Only a child that is still running is ended and marked; one that has already exited keeps
    // its own result.
    if (process != nullptr && WaitForSingleObject(process, 0) == WAIT_TIMEOUT) {
        TerminateProcess(process, 9);
        stopped = true;
    }
}

// Adds at least one byte to pending and answers true, or answers false at the end of the output or
// after the deadline, when it also stops the child. It peeks first because ReadFile would block
// past the deadline.
bool ChildProcess::readMore(int64_t deadline)
{
    while (output != nullptr) {
        DWORD available = 0;
        if (!PeekNamedPipe(output, nullptr, 0, nullptr, &available, nullptr)) {
            return false;  // the child closed its end
        }
        if (available == 0) {
            if (nowMilliseconds() > deadline) {
                stop();
                return false;
            }
            Sleep(5);
            continue;
        }
        char buffer[4096];
        DWORD got = 0;
        if (!ReadFile(output, buffer, available < sizeof(buffer) ? available : sizeof(buffer), &got, nullptr) ||
            got == 0) {
            return false;
        }
        pending.append(buffer, got);
        return true;
    }
    return false;
}

#else

ChildProcess::ChildProcess(const std::vector<std::string>& arguments, const std::string& note, bool readOutput,
                           bool quiet)
    : notePath(note)
{
    const std::string self = executablePath();
    int ends[2] = {-1, -1};
    if (readOutput && pipe(ends) != 0) {
        throw std::runtime_error("cannot make a pipe for a child process");
    }
    std::vector<std::string> words = {self};
    words.insert(words.end(), arguments.begin(), arguments.end());
    // The pointers lead into words, which must not change until execv has run.
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (std::string& word : words) {
        argv.push_back(&word[0]);
    }
    argv.push_back(nullptr);
    pid = fork();
    if (pid < 0) {
        throw std::runtime_error("cannot start a child process of " + self);
    }
    if (pid == 0) {
        if (readOutput) {
            dup2(ends[1], 1);
            if (quiet) {
                dup2(ends[1], 2);
            }
            ::close(ends[0]);
            ::close(ends[1]);
        }
        execv(self.c_str(), argv.data());
        // _exit keeps the forked copy from running the parent's exit handlers or flushing its
        // buffered output a second time.
        _exit(127);
    }
    // With the parent's write end closed, read reports the end of the output once the child is
    // gone.
    if (readOutput) {
        ::close(ends[1]);
        output = ends[0];
    }
}

ChildProcess::~ChildProcess()
{
    if (pid > 0) {
        stop();
        // Collects the exit status, so that no zombie process stays behind.
        waitpid(pid, nullptr, 0);
    }
    if (output >= 0) {
        ::close(output);
    }
}

void ChildProcess::stop()
{
    // The pid is set to -1 once finish has waited for it, so the signal cannot reach a later
    // process with the same number.
    if (pid > 0 && kill(pid, SIGKILL) == 0) {
        stopped = true;
    }
}

bool ChildProcess::readMore(int64_t deadline)
{
    if (output < 0) {
        return false;
    }
    pollfd ready{output, POLLIN, 0};
    const int64_t left = deadline - nowMilliseconds();
    // poll also wakes when the child closes its end; read then returns 0, and the output is over.
    if (left <= 0 || poll(&ready, 1, static_cast<int>(left)) == 0) {
        stop();
        return false;
    }
    char buffer[4096];
    const ssize_t got = ::read(output, buffer, sizeof(buffer));
    if (got <= 0) {
        return false;
    }
    pending.append(buffer, static_cast<size_t>(got));
    return true;
}

#endif

// The deadline is set once and covers the whole line, not each piece of it. With "ab\ncd" pending
// it answers "ab" and keeps "cd"; a last line without a newline is never handed out.
bool ChildProcess::readLine(std::string& line, int silenceSeconds)
{
    const int64_t deadline = nowMilliseconds() + static_cast<int64_t>(silenceSeconds) * 1000;
    while (true) {
        const size_t end = pending.find('\n');
        if (end != std::string::npos) {
            line = pending.substr(0, end);
            pending.erase(0, end + 1);
            return true;
        }
        if (!readMore(deadline)) {
            return false;
        }
    }
}

ChildOutcome ChildProcess::finish()
{
    ChildOutcome outcome;
    bool signalled = false;
#if defined(_WIN32)
    if (output != nullptr) {
        std::string ignored;
        // Drains the output first: a child blocked on a full pipe would never exit.
        while (readLine(ignored, 3600)) {
        }
    }
    WaitForSingleObject(process, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    process = nullptr;
    outcome.exitCode = static_cast<int>(code);
    // Codes from 0xC0000000 up are the system's error statuses, such as an access violation.
    signalled = code >= 0xC0000000u;
#else
    if (output >= 0) {
        std::string ignored;
        while (readLine(ignored, 3600)) {
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    signalled = WIFSIGNALED(status);
    // Follows the shell's convention: a child ended by signal 9 gives 137.
    outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
#endif
    std::ifstream note(notePath, std::ios::binary);
    std::string line;
    // The note comes first because it says the most. Without one, a stop by the parent or a crash
    // status still counts as a death; an ordinary exit code, even a nonzero one, does not.
    if (std::getline(note, line) && !line.empty()) {
        outcome.died = true;
        outcome.message = line;
        std::getline(note, outcome.where);
        while (std::getline(note, line)) {
            outcome.record.push_back(line);
        }
    } else if (stopped) {
        outcome.died = true;
        outcome.message = "stopped: the child process gave no sign of life";
    } else if (signalled) {
        outcome.died = true;
        outcome.message = "crashed: the process ended with code " + std::to_string(outcome.exitCode);
    }
    note.close();
    // The note is removed and the child already waited for, so finish can be called only once.
    std::remove(notePath.c_str());
    return outcome;
}

// Creates the file along with its name, so that no other process gets the same one. It stays empty
// unless the child writes its death there.
std::string temporaryNotePath()
{
#if defined(_WIN32)
    char folder[MAX_PATH] = {};
    char path[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, folder);
    GetTempFileNameA(folder, "mph", 0, path);
    return path;
#else
    const char* folder = std::getenv("TMPDIR");
    std::string pattern = std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") + "/mphost-note-XXXXXX";
    // mkstemp replaces the X characters in place; the descriptor is closed because the child opens
    // the note by its path.
    const int fd = mkstemp(&pattern[0]);
    if (fd >= 0) {
        ::close(fd);
    }
    return pattern;
#endif
}

}  // namespace mphost
