/*
 * Collects the paths that hooks report from any thread while tracking() holds, each with its
 * function and call, until a take turns them into text and empties the list. One mutex guards the
 * list and the own folder. The folder has to be set before a file in it is created, since the
 * filter runs on arrival.
 */
#include "FilesCreated.h"

#include <filesystem>
#include <mutex>
#include <vector>

#include "AllocationWatchTable.h"

namespace mphost::watch {

namespace {

std::mutex lock;
std::string ownFolder;
std::vector<std::string> created;

bool within(const std::string& path, const std::string& folder)
{
    // The separator check keeps siblings out: with the folder /tmp/own, /tmp/own/x lies within,
    // but /tmp/owner/x has 'e' at index 8 and does not.
    return !folder.empty() && path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
           (path[folder.size()] == '/' || path[folder.size()] == '\\');
}

}  // namespace

void setOwnFolder(const std::string& folder)
{
    const std::lock_guard<std::mutex> guard(lock);
    ownFolder = folder;
}

void fileCreated(const char* path, const char* function)
{
    if (path == nullptr || !tracking()) {
        return;
    }
    std::error_code error;
    const std::string full =
        std::filesystem::absolute(std::filesystem::u8path(path), error).lexically_normal().u8string();
    const uint32_t call = current.libraryThread ? libraryThreadCall : currentCall.load();
    const std::lock_guard<std::mutex> guard(lock);
    // At 100 entries further files are dropped until the next take clears the list.
    if (error || within(full, ownFolder) || created.size() >= 100) {
        return;
    }
    created.push_back(full + " (" + function + " in " + callName(call) + ")");
}

std::string takeFilesCreated()
{
    const std::lock_guard<std::mutex> guard(lock);
    std::string text;
    for (const std::string& file : created) {
        text += (text.empty() ? "" : ", ") + file;
    }
    created.clear();
    return text;
}

}  // namespace mphost::watch
