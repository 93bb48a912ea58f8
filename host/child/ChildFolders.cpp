/*
 * Gives a child process a folder of its own with a temporary and a current part, and cleans up
 * afterwards. ChildFolder makes the folder and removes it on destruction; enterChildFolder points
 * the calling process's environment and current folder into it, and filesLeftText lists what has
 * appeared there since it last looked. Names carry the process number, which lets
 * removeLeftsOfGoneRuns tell the leftovers of ended runs from what is still in use. File system
 * calls report through an error_code instead of throwing.
 */
#include "ChildFolders.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <system_error>
#include <vector>

#include "../base/Paths.h"
#include "../process/Interruption.h"
#include "../watch/FilesCreated.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

namespace mphost {

namespace {

namespace fs = std::filesystem;

constexpr const char* temporaryPart = "temporary";
constexpr const char* currentPart = "current";

// Shared by folders and scratch files, so that both draw different numbers within one process.
std::atomic<unsigned> childFolders{0};

#if defined(_WIN32)
int processNumber()
{
    return static_cast<int>(GetCurrentProcessId());
}

bool processGone(int number)
{
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(number));
    if (process == nullptr) {
        return GetLastError() == ERROR_INVALID_PARAMETER;  // no such process; denied means one runs
    }
    // A process object can outlive its process while a handle to it is open, so opening it proves
    // nothing; the zero timeout asks whether it has ended without waiting.
    const bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
    CloseHandle(process);
    return ended;
}
#else
int processNumber()
{
    return static_cast<int>(getpid());
}

bool processGone(int number)
{
    // Signal 0 is only checked, not delivered; a failure with EPERM would mean that the process
    // exists.
    return kill(static_cast<pid_t>(number), 0) != 0 && errno == ESRCH;
}
#endif

// The process number in a name of mphost's own ("mphost-PID-N", with an
// extension for a scratch file), or -1.
int processOfName(const std::string& name)
{
    // "mphost-1234-5.txt" gives 1234; "mphost-1234" and "mphost-1234-5x" give -1.
    const std::string prefix = "mphost-";
    if (name.rfind(prefix, 0) != 0) {
        return -1;
    }
    size_t at = prefix.size();
    // Takes nine digits at most, which keeps stoi within int; a tenth digit then fails the check
    // of the character that follows.
    const auto digits = [&] {
        const size_t from = at;
        while (at < name.size() && name[at] >= '0' && name[at] <= '9' && at - from < 9) {
            ++at;
        }
        return at - from;
    };
    const size_t start = at;
    if (digits() == 0 || at >= name.size() || name[at] != '-') {
        return -1;
    }
    const int number = std::stoi(name.substr(start, at - start));
    ++at;
    if (digits() == 0 || (at < name.size() && name[at] != '.')) {
        return -1;
    }
    return number;
}

void setVariable(const char* name, const std::string& value)
{
#if defined(_WIN32)
    // The C runtime's getenv reads its own copy of the environment, so the system's and the
    // runtime's are both set.
    SetEnvironmentVariableW(wideText(name).c_str(), wideText(value).c_str());
    _wputenv_s(wideText(name).c_str(), wideText(value).c_str());
#else
    setenv(name, value.c_str(), 1);
#endif
}

// The child's folders, and what was named in them already.
struct Entered {
    fs::path root;
    std::set<fs::path> named;
};
// Null until enterChildFolder runs; never freed, so it lasts until the process ends.
Entered* entered = nullptr;

}  // namespace

ChildFolder::ChildFolder()
{
    std::error_code error;
    const fs::path base = fs::temp_directory_path(error);
    if (error) {
        return;
    }
    const fs::path made =
        base / ("mphost-" + std::to_string(processNumber()) + "-" + std::to_string(childFolders.fetch_add(1)));
    // Named before it is made: a second interruption that comes meanwhile
    // removes it, or ends mphost before it is made.
    interruption::madeFolder(made.u8string());
    // A folder of this name can remain from an ended process whose number was reused. It has to go
    // first, since create_directories answers false for a folder that already exists.
    fs::remove_all(made, error);
    if (fs::create_directories(made / temporaryPart, error) && fs::create_directories(made / currentPart, error)) {
        folder = made.u8string();
    } else {
        interruption::folderRemoved(made.u8string());
    }
}

std::string removeLeftsOfGoneRuns()
{
    std::error_code error;
    const fs::path base = fs::temp_directory_path(error);
    if (error) {
        return "";
    }
    std::vector<std::string> removed;
    for (fs::directory_iterator at(base, error), end; !error && at != end; at.increment(error)) {
        const std::string name = at->path().filename().u8string();
        const int process = processOfName(name);
        std::error_code gone;
        // The number must be above 0, as kill takes 0 and negative numbers for process groups.
        // remove_all answers the largest uintmax_t on failure, which is above 0 too, hence the
        // look at `gone`.
        if (process > 0 && process != processNumber() && processGone(process) && fs::remove_all(at->path(), gone) > 0 &&
            !gone) {
            removed.push_back(name);
        }
    }
    if (removed.empty()) {
        return "";
    }
    // Directory order is unspecified; sorting settles which three names the message shows.
    std::sort(removed.begin(), removed.end());
    std::string names;
    for (size_t i = 0; i < removed.size() && i < 3; ++i) {
        names += (i > 0 ? ", " : "") + removed[i];
    }
    if (removed.size() > 3) {
        names += ", ...";
    }
    return "removed " + std::to_string(removed.size()) + (removed.size() == 1 ? " folder" : " folders") + " left in " +
           base.u8string() + " by mphost runs that are no longer running (" + names + ")";
}

// Only makes up a path and creates nothing; without a temporary folder it answers the bare
// extension.
std::string scratchFilePath(const std::string& extension)
{
    std::error_code error;
    const fs::path base = fs::temp_directory_path(error);
    return error ? extension
                 : (base / ("mphost-" + std::to_string(processNumber()) + "-" +
                            std::to_string(childFolders.fetch_add(1)) + extension))
                       .u8string();
}

ChildFolder::~ChildFolder()
{
    // Empty when the constructor could not make the folder, and then there is nothing to remove.
    if (!folder.empty()) {
        std::error_code error;
        fs::remove_all(filePath(folder), error);
        interruption::folderRemoved(folder);
    }
}

void enterChildFolder(const std::string& folder)
{
    const fs::path root = filePath(folder);
    const std::string temporary = (root / temporaryPart).u8string();
    // Programs and libraries differ in which of these names they read.
    for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
        setVariable(name, temporary);
    }
    std::error_code error;
    fs::current_path(root / currentPart, error);
    entered = new Entered{root, {}};
    watch::setOwnFolder(root.lexically_normal().u8string());
}

std::string filesLeftText()
{
    if (entered == nullptr) {
        return "";
    }
    std::string text;
    for (const auto& [part, words] :
         {std::pair{temporaryPart, "the temporary folder"}, std::pair{currentPart, "the current folder"}}) {
        const fs::path folder = entered->root / part;
        std::error_code error;
        for (fs::recursive_directory_iterator at(folder, error), end; !error && at != end; at.increment(error)) {
            const fs::path path = at->path();
            // A path is named once per process, so a file that grows after it was reported is not
            // listed again.
            if (!entered->named.insert(path).second) {
                continue;
            }
            const bool isFolder = at->is_directory(error);
            const uintmax_t bytes = isFolder ? 0 : at->file_size(error);
            // Gives, say, "left a.txt (12 bytes) in the temporary folder; left sub (a folder) in
            // the current folder".
            text += (text.empty() ? "left " : "; left ") + fs::relative(path, folder, error).u8string() +
                    (isFolder ? std::string(" (a folder)") : " (" + std::to_string(bytes) + " bytes)") + " in " + words;
        }
    }
    return text;
}

}  // namespace mphost
