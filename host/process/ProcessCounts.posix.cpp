#include "ProcessCounts.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace mphost {

namespace {

// The entries of a folder of /proc, "." and ".." left out.
size_t entriesOf(const char* folder)
{
    DIR* directory = opendir(folder);
    if (directory == nullptr) {
        return 0;
    }
    size_t count = 0;
    while (const dirent* entry = readdir(directory)) {
        count += entry->d_name[0] != '.' ? 1 : 0;
    }
    closedir(directory);
    return count;
}

// A small file of /proc, read whole; "" when the process is gone.
std::string procFile(const char* path)
{
    const int file = open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        return "";
    }
    char buffer[1024];
    const ssize_t got = read(file, buffer, sizeof(buffer) - 1);
    close(file);
    return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : "";
}

// The processes whose parent is this one, from each thread's list of its
// children; an empty list where the kernel keeps none (no
// CONFIG_PROC_CHILDREN), told by false.
bool childrenByThreads(std::vector<pid_t>& children)
{
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return false;
    }
    bool listed = false;
    while (const dirent* entry = readdir(tasks)) {
        if (entry->d_name[0] == '.') {
            continue;
        }
        char path[300];
        std::snprintf(path, sizeof(path), "/proc/self/task/%s/children", entry->d_name);
        const int file = open(path, O_RDONLY | O_CLOEXEC);
        if (file < 0) {
            continue;
        }
        listed = true;
        std::string text;
        char buffer[4096];
        for (ssize_t got; (got = read(file, buffer, sizeof(buffer))) > 0;) {
            text.append(buffer, static_cast<size_t>(got));
        }
        close(file);
        const char* at = text.c_str();
        for (char* end = nullptr;; at = end) {
            const long pid = std::strtol(at, &end, 10);
            if (end == at) {
                break;
            }
            children.push_back(static_cast<pid_t>(pid));
        }
    }
    closedir(tasks);
    return listed;
}

std::vector<pid_t> childrenOfThisProcess()
{
    std::vector<pid_t> children;
    if (childrenByThreads(children)) {
        return children;
    }
    // Every process's parent, read from the list of all.
    DIR* directory = opendir("/proc");
    if (directory == nullptr) {
        return children;
    }
    const pid_t self = getpid();
    while (const dirent* entry = readdir(directory)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || pid == self) {
            continue;
        }
        char path[64];
        std::snprintf(path, sizeof(path), "/proc/%ld/stat", pid);
        const std::string text = procFile(path);
        // "pid (name) state ppid ...": the name may hold anything but ')'.
        const size_t close = text.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        char state = 0;
        long parent = 0;
        if (std::sscanf(text.c_str() + close + 1, " %c %ld", &state, &parent) == 2 && parent == self) {
            children.push_back(static_cast<pid_t>(pid));
        }
    }
    closedir(directory);
    return children;
}

std::string nameOf(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%d/comm", static_cast<int>(pid));
    const std::string name = procFile(path);
    return name.substr(0, name.find('\n'));
}

}  // namespace

size_t openHandles()
{
    // The folder's own descriptor is among them, every time.
    return entriesOf("/proc/self/fd");
}

size_t runningThreads()
{
    return entriesOf("/proc/self/task");
}

void becomeReaper()
{
    prctl(PR_SET_CHILD_SUBREAPER, 1);
}

void startSessionProcesses()
{}

std::vector<std::string> endStartedProcesses()
{
    std::vector<std::string> ended;
    // Each round ends the children; what they started comes to this
    // process, a reaper, for the next round.
    for (int round = 0; round < 20; ++round) {
        const std::vector<pid_t> children = childrenOfThisProcess();
        if (children.empty()) {
            break;
        }
        for (const pid_t child : children) {
            const std::string name = nameOf(child);
            if (kill(child, SIGKILL) == 0) {
                ended.push_back("pid " + std::to_string(child) + (name.empty() ? "" : ", " + name));
            }
            waitpid(child, nullptr, 0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ended;
}

}  // namespace mphost
