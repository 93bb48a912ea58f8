#include "ChildFolders.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <system_error>
#include <vector>

#include "../base/Paths.h"
#include "../watch/FilesCreated.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace mphost {

namespace {

namespace fs = std::filesystem;

constexpr const char* temporaryPart = "temporary";
constexpr const char* currentPart = "current";

std::atomic<unsigned> childFolders{0};

#if defined(_WIN32)
int processNumber()
{
    return static_cast<int>(GetCurrentProcessId());
}
#else
int processNumber()
{
    return static_cast<int>(getpid());
}
#endif

void setVariable(const char* name, const std::string& value)
{
#if defined(_WIN32)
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
    fs::remove_all(made, error);
    if (fs::create_directories(made / temporaryPart, error) && fs::create_directories(made / currentPart, error)) {
        folder = made.u8string();
    }
}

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
    if (!folder.empty()) {
        std::error_code error;
        fs::remove_all(filePath(folder), error);
    }
}

void enterChildFolder(const std::string& folder)
{
    const fs::path root = filePath(folder);
    const std::string temporary = (root / temporaryPart).u8string();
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
            if (!entered->named.insert(path).second) {
                continue;
            }
            const bool isFolder = at->is_directory(error);
            const uintmax_t bytes = isFolder ? 0 : at->file_size(error);
            text += (text.empty() ? "left " : "; left ") + fs::relative(path, folder, error).u8string() +
                    (isFolder ? std::string(" (a folder)") : " (" + std::to_string(bytes) + " bytes)") + " in " + words;
        }
    }
    return text;
}

}  // namespace mphost
