// The Windows half of the child processes: CreateProcess with inherited
// pipes, a job that ends them with mphost, and pipes read without waiting.
#include <windows.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "../base/Paths.h"
#include "Isolation.h"

namespace mphost {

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
    // A child started meanwhile on another thread would inherit this one's
    // ends of the pipes, and hold them open after this one ends.
    static std::mutex starting;
    const std::lock_guard<std::mutex> one(starting);
    HANDLE channelRead = nullptr;
    HANDLE channelWrite = nullptr;
    HANDLE captureRead = nullptr;
    HANDLE captureWrite = nullptr;
    inheritablePipe(channelRead, channelWrite);
    inheritablePipe(captureRead, captureWrite);
    arguments.insert(arguments.end(), {"--child-channel", std::to_string(reinterpret_cast<intptr_t>(channelWrite)),
                                       "--child-record", shared.handleArgument()});
    if (!folder.path().empty()) {
        arguments.insert(arguments.end(), {"--child-folder", folder.path()});
    }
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

}  // namespace mphost
