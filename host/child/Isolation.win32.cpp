// The Windows half of the child processes: CreateProcess with the pipes and
// the shared record inherited and no other handle, a job that ends them with
// mphost, and pipes read without waiting.
#include <windows.h>

#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "../base/Paths.h"
#include "../process/Interruption.h"
#include "../process/ProcessCounts.h"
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

// The handles a child inherits, named: no other inheritable handle of
// mphost's (another child's pipes or shared record, being made on another
// thread meanwhile, or one mphost's caller gave it) reaches the child. And
// the job it is made in, where the system takes one: a child made before it
// is in its job would outlive a parent ended outright meanwhile.
class InheritedHandles {
public:
    explicit InheritedHandles(std::vector<HANDLE> named) : handles(std::move(named))
    {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 2, 0, &size);
        storage.resize(size);
        list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
        if (size == 0 || !InitializeProcThreadAttributeList(list, 2, 0, &size)) {
            list = nullptr;
            return;
        }
        if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                       handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
            DeleteProcThreadAttributeList(list);
            list = nullptr;
            return;
        }
        UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_JOB_LIST, &job, sizeof(job), nullptr, nullptr);
    }
    ~InheritedHandles()
    {
        if (list != nullptr) {
            DeleteProcThreadAttributeList(list);
        }
    }
    InheritedHandles(const InheritedHandles&) = delete;
    InheritedHandles& operator=(const InheritedHandles&) = delete;
    // Null where the system has no such list.
    LPPROC_THREAD_ATTRIBUTE_LIST attributes() const { return list; }

private:
    std::vector<HANDLE> handles;
    HANDLE job = childJob();
    std::vector<char> storage;
    LPPROC_THREAD_ATTRIBUTE_LIST list = nullptr;
};

}  // namespace

ChildProcess::ChildProcess(const ChildTask& task) : shared(SharedRecord::create())
{
    handChildTask(shared, task);
    std::vector<std::string> arguments;
    // Wine's desktop process is a child of mphost's, never of the library's.
    startSessionProcesses();
    chooseMarker();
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
    std::vector<HANDLE> named = {captureWrite, channelWrite, reinterpret_cast<HANDLE>(shared.nativeHandle())};
    if (nothing != INVALID_HANDLE_VALUE) {
        named.push_back(nothing);
    }
    const InheritedHandles inherited(named);
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = nothing;
    startup.StartupInfo.hStdOutput = captureWrite;
    startup.StartupInfo.hStdError = captureWrite;
    startup.lpAttributeList = inherited.attributes();
    PROCESS_INFORMATION info{};
    std::wstring line = wideText(commandLine);
    line.push_back(L'\0');
    // Where the system has no list of handles to inherit, children start one
    // at a time, so that none inherits another's ends of the pipes and holds
    // them open after that one ends.
    const interruption::ChildStart registered;
    static std::mutex starting;
    std::unique_lock<std::mutex> one(starting, std::defer_lock);
    if (inherited.attributes() == nullptr) {
        one.lock();
    }
    // Suspended until it is in the job that ends it with mphost.
    const DWORD flags = CREATE_SUSPENDED | (inherited.attributes() != nullptr ? EXTENDED_STARTUPINFO_PRESENT : 0);
    const BOOL started = CreateProcessW(wideText(self).c_str(), line.data(), nullptr, nullptr, TRUE, flags, nullptr,
                                        nullptr, &startup.StartupInfo, &info);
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
    interruption::childStarted(reinterpret_cast<intptr_t>(process), [this] { return isUp(); });
}

ChildProcess::~ChildProcess()
{
    if (process != nullptr) {
        kill();
        WaitForSingleObject(process, INFINITE);
        interruption::childTakenBack(reinterpret_cast<intptr_t>(process));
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
    interruption::childTakenBack(reinterpret_cast<intptr_t>(process));
    CloseHandle(process);
    process = nullptr;
    end.exitCode = static_cast<int>(code);
    end.signalled = code >= 0xC0000000u || code == 0xE06D7363u;
    end.killed = killed;
    ended = true;
    return end;
}

}  // namespace mphost
