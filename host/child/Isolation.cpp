#include "Isolation.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <thread>

#include "../base/Paths.h"
#include "../calls/ProcessCounts.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace mphost {

void CapturedOutput::absorb(const CapturedOutput& other)
{
    if (head.size() < keptBytes) {
        head.append(other.head, 0, keptBytes - head.size());
    }
    bytes += other.bytes;
    lines += other.lines;
}

void CapturedOutput::append(const char* data, size_t size)
{
    if (head.size() < keptBytes) {
        head.append(data, std::min(size, keptBytes - head.size()));
    }
    for (size_t i = 0; i < size; ++i) {
        if (!lineOpen) {
            ++lines;
            lineOpen = true;
        }
        lineOpen = data[i] != '\n';
    }
    bytes += size;
}

std::string CapturedOutput::quoted(size_t shown) const
{
    std::string text = "the library printed " + std::to_string(lines) + (lines == 1 ? " line" : " lines") + " (" +
                       std::to_string(bytes) + " bytes) on its standard output or error";
    size_t start = 0;
    size_t quotedLines = 0;
    while (start < head.size() && quotedLines < shown) {
        const size_t end = std::min(head.find('\n', start), head.size());
        std::string line = head.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();  // a Windows line end
        }
        text += "\n| ";
        for (const char c : line.substr(0, 100)) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
                text.push_back(c);
            } else {
                char escape[8];
                std::snprintf(escape, sizeof(escape), "\\x%02X", byte);
                text += escape;
            }
        }
        text += line.size() > 100 ? " ..." : "";
        ++quotedLines;
        start = end + 1;
    }
    if (lines > quotedLines) {
        text += "\n| ... (" + std::to_string(lines - quotedLines) + " more)";
    }
    return text;
}

std::string failureKey(const std::string& message)
{
    const size_t within = message.find("within ");
    const size_t from = message.find(" s from ");
    if (within == std::string::npos || from == std::string::npos || from < within) {
        return message;
    }
    return message.substr(0, within) + message.substr(from + 3);
}

void ChildProcess::chooseMarker()
{
    std::random_device device;
    char token[24];
    std::snprintf(token, sizeof(token), "%08X%08X", static_cast<unsigned>(device()),
                  static_cast<unsigned>(nowMilliseconds()) ^ static_cast<unsigned>(device()));
    shared.setToken(token);
    marker = "\x1E" + std::string(token);
}

ProgressWatch::ProgressWatch(const SharedRecord& record, int callLimitMilliseconds)
    : record(record), callLimit(callLimitMilliseconds), lastCount(record.callCount()), lastChange(nowMilliseconds())
{}

ProgressWatch::Verdict ProgressWatch::check()
{
    const int64_t now = nowMilliseconds();
    const uint32_t count = record.callCount();
    if (count != lastCount) {
        lastCount = count;
        lastChange = now;
    }
    if (record.inCall()) {
        return now - lastChange > callLimit + callGrace ? Verdict::CallTooLong : Verdict::Fine;
    }
    return now - lastChange > callLimit + stallGrace ? Verdict::Stalled : Verdict::Fine;
}

Death describeDeath(const RecordSnapshot& record, const ChildEnd& end)
{
    const std::string call = record.call.empty() ? "a host call" : record.call;
    const std::string between = record.call.empty() ? " before any host call" : " between host calls, after " + call;
    Death death;
    if (!record.death.empty()) {
        death.timeout = record.death.rfind("did not return", 0) == 0;
        if (record.joiner.empty()) {
            death.message = record.death;
            return death;
        }
        const bool ownThread = record.joiner == " during ";  // a thread of the library's own
        death.message = record.death + (record.inCall ? record.joiner + call : ownThread ? ", after " + call : between);
        return death;
    }
    if (end.signalled) {
        char code[48];
#if defined(_WIN32)
        std::snprintf(code, sizeof(code), "crashed: exception 0x%08X", static_cast<unsigned>(end.exitCode));
#else
        std::snprintf(code, sizeof(code), "crashed: signal %d", end.exitCode - 128);
#endif
        death.message = code + (record.inCall ? " in " + call : between);
        return death;
    }
    death.message = "exited with code " + std::to_string(end.exitCode) + (record.inCall ? " during " + call : between);
    return death;
}

#if defined(_WIN32)

namespace {

std::string quotedArgument(const std::string& argument)
{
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
    quoted.append(backslashes, '\\');
    return quoted + "\"";
}

// The job every child runs in: closed when mphost ends, however it ends,
// and then every child still running is killed with it.
HANDLE childJob()
{
    static const HANDLE job = [] {
        HANDLE created = CreateJobObjectW(nullptr, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        // And a bound on each child's memory, for a library that keeps it for ever.
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_PROCESS_MEMORY;
        limits.ProcessMemoryLimit = size_t{1536} << 20;
        SetInformationJobObject(created, JobObjectExtendedLimitInformation, &limits, sizeof(limits));
        return created;
    }();
    return job;
}

// A pipe whose write end a child inherits.
void inheritablePipe(HANDLE& readEnd, HANDLE& writeEnd)
{
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 1 << 16)) {
        throw std::runtime_error("cannot make a pipe for a child process");
    }
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
}

// Reads what a pipe holds without waiting; false when it is closed.
bool readAvailable(HANDLE pipe, std::string& into)
{
    while (true) {
        DWORD available = 0;
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) {
            return false;
        }
        if (available == 0) {
            return true;
        }
        char buffer[8192];
        DWORD got = 0;
        if (!ReadFile(pipe, buffer, available < sizeof(buffer) ? available : sizeof(buffer), &got, nullptr) ||
            got == 0) {
            return false;
        }
        into.append(buffer, got);
    }
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> arguments) : shared(SharedRecord::create())
{
    chooseMarker();
    HANDLE channelRead = nullptr;
    HANDLE channelWrite = nullptr;
    HANDLE captureRead = nullptr;
    HANDLE captureWrite = nullptr;
    inheritablePipe(channelRead, channelWrite);
    inheritablePipe(captureRead, captureWrite);
    arguments.insert(arguments.end(), {"--child-channel", std::to_string(reinterpret_cast<intptr_t>(channelWrite)),
                                       "--child-record", shared.handleArgument()});
    const std::string self = executablePath();
    std::string commandLine = quotedArgument(self);
    for (const std::string& argument : arguments) {
        commandLine += " " + quotedArgument(argument);
    }
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE nothing =
        CreateFileA("NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nothing;
    startup.hStdOutput = captureWrite;
    startup.hStdError = captureWrite;
    PROCESS_INFORMATION info{};
    std::wstring line = wideText(commandLine);
    line.push_back(L'\0');
    // Suspended until it is in the job that ends it with mphost.
    const BOOL started = CreateProcessW(wideText(self).c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED,
                                        nullptr, nullptr, &startup, &info);
    CloseHandle(channelWrite);
    CloseHandle(captureWrite);
    if (nothing != INVALID_HANDLE_VALUE) {
        CloseHandle(nothing);
    }
    channel = channelRead;
    capture = captureRead;
    if (!started) {
        throw std::runtime_error("cannot start a child process of " + self);
    }
    AssignProcessToJobObject(childJob(), info.hProcess);
    ResumeThread(info.hThread);
    CloseHandle(info.hThread);
    process = info.hProcess;
}

ChildProcess::~ChildProcess()
{
    if (process != nullptr) {
        kill();
        WaitForSingleObject(process, INFINITE);
        CloseHandle(process);
    }
    CloseHandle(channel);
    CloseHandle(capture);
}

void ChildProcess::kill()
{
    if (process != nullptr && WaitForSingleObject(process, 0) == WAIT_TIMEOUT) {
        TerminateProcess(process, 9);
        killed = true;
    }
}

bool ChildProcess::pump(int milliseconds)
{
    const int64_t deadline = nowMilliseconds() + milliseconds;
    while (true) {
        // The channel first: all output that came before its frames is then
        // in the capture when it is drained.
        std::string bytes;
        const bool open = readAvailable(channel, bytes);
        reader.feed(bytes.data(), bytes.size());
        drainOutput();
        if (!bytes.empty() || !open) {
            return open;
        }
        if (nowMilliseconds() >= deadline) {
            return true;
        }
        Sleep(2);
    }
}

void ChildProcess::drainOutput()
{
    std::string bytes;
    readAvailable(capture, bytes);
    captured(bytes.data(), bytes.size());
}

ChildEnd ChildProcess::finish(int graceMilliseconds)
{
    if (ended) {
        return end;
    }
    if (WaitForSingleObject(process, static_cast<DWORD>(graceMilliseconds)) == WAIT_TIMEOUT) {
        kill();
        WaitForSingleObject(process, INFINITE);
    }
    drainOutput();
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    process = nullptr;
    end.exitCode = static_cast<int>(code);
    end.signalled = code >= 0xC0000000u || code == 0xE06D7363u;
    end.killed = killed;
    ended = true;
    return end;
}

#else

namespace {

// The children of mphost that have not ended yet.
int unfinishedChildren = 0;

int cloexecPipe(int ends[2])
{
    return pipe2(ends, O_CLOEXEC);
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> arguments) : shared(SharedRecord::create())
{
    chooseMarker();
    int channelEnds[2] = {-1, -1};
    int captureEnds[2] = {-1, -1};
    if (cloexecPipe(channelEnds) != 0 || cloexecPipe(captureEnds) != 0) {
        throw std::runtime_error("cannot make a pipe for a child process");
    }
    arguments.insert(arguments.end(),
                     {"--child-channel", std::to_string(channelEnds[1]), "--child-record", shared.handleArgument()});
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
    pid = fork();
    if (pid < 0) {
        throw std::runtime_error("cannot start a child process of " + self);
    }
    if (pid > 0) {
        ++unfinishedChildren;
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
    waitpid(pid, &status, 0);
    drainOutput();
    ended = true;
    endOrphans();
    end.signalled = WIFSIGNALED(status);
    end.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    end.killed = killed;
    return end;
}

#endif

ChildProcess::Event ChildProcess::wait(Frame& frame, int milliseconds, std::string& why)
{
    const int64_t deadline = nowMilliseconds() + milliseconds;
    while (true) {
        switch (reader.next(frame, why)) {
        case FrameReader::Status::Ready:
            return Event::Frame;
        case FrameReader::Status::Garbage:
            channelOpen = false;
            return Event::Garbage;
        case FrameReader::Status::NeedMore:
            break;
        }
        if (!channelOpen) {
            return Event::Closed;
        }
        const int64_t left = deadline - nowMilliseconds();
        if (left <= 0) {
            return Event::Quiet;
        }
        channelOpen = pump(static_cast<int>(left));
    }
}

void ChildProcess::captured(const char* data, size_t size)
{
    carried.append(data, size);
    const size_t boundarySize = marker.size() + 8;
    size_t done = 0;
    while (true) {
        const size_t at = carried.find(marker, done);
        if (at == std::string::npos) {
            // The last bytes may be the start of a boundary still coming.
            const size_t keep = std::min(carried.size() - done, marker.size() - 1);
            outputs[outputOf].append(carried.data() + done, carried.size() - done - keep);
            carried.erase(0, carried.size() - keep);
            return;
        }
        outputs[outputOf].append(carried.data() + done, at - done);
        if (carried.size() < at + boundarySize) {
            carried.erase(0, at);
            return;
        }
        outputOf = static_cast<int32_t>(std::strtoul(carried.substr(at + marker.size(), 8).c_str(), nullptr, 16));
        done = at + boundarySize;
    }
}

CapturedOutput ChildProcess::takeOutput(int32_t index)
{
    drainOutput();
    if (index < 0 || ended) {
        // What is left over belongs to whoever asks last.
        outputs[outputOf].append(carried.data(), carried.size());
        carried.clear();
    }
    CapturedOutput taken;
    for (auto entry = outputs.begin(); entry != outputs.end();) {
        if (index < 0 || entry->first <= index) {
            taken.absorb(entry->second);
            entry = outputs.erase(entry);
        } else {
            ++entry;
        }
    }
    return taken;
}

}  // namespace mphost
