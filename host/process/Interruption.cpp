/*
 * Keeps the running children and the folders made, and acts on interruptions. The first call of
 * interrupted only records its cause and code; the second shuts out new children, ends and awaits
 * the registered ones, removes the folders and leaves the process.
 */
#include "Interruption.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "../base/Paths.h"

namespace mphost::interruption {

namespace {

std::atomic<int> interruptions{0};
// Holds the caller's pointer, not a copy, so the text must outlive its use.
std::atomic<const char*> firstCause{nullptr};
std::atomic<int> firstCode{0};

std::mutex lock;
std::mutex starts;  // taken before `lock` where both are
// Read and written under starts; never reset.
bool ending = false;
std::map<intptr_t, std::function<bool()>>& children()
{
    static std::map<intptr_t, std::function<bool()>> started;
    return started;
}
std::set<std::string>& folders()
{
    static std::set<std::string> made;
    return made;
}

}  // namespace

bool requested()
{
    return interruptions.load() > 0;
}

std::string cause()
{
    const char* text = firstCause.load();
    return text == nullptr ? "" : text;
}

int exitCode()
{
    return firstCode.load();
}

ChildStart::ChildStart() : held(starts)
{
    // held is already built here, so the throw releases the mutex.
    if (ending) {
        throw std::runtime_error("mphost was interrupted: no child starts any more");
    }
}

void childStarted(intptr_t child, std::function<bool()> up)
{
    const std::lock_guard<std::mutex> one(lock);
    children()[child] = std::move(up);
}

void childTakenBack(intptr_t child)
{
    const std::lock_guard<std::mutex> one(lock);
    children().erase(child);
}

void madeFolder(const std::string& path)
{
    const std::lock_guard<std::mutex> one(lock);
    folders().insert(path);
}

void folderRemoved(const std::string& path)
{
    const std::lock_guard<std::mutex> one(lock);
    folders().erase(path);
}

void interrupted(const char* what, int code)
{
    const char* none = nullptr;
    firstCause.compare_exchange_strong(none, what);
    int noCode = 0;
    firstCode.compare_exchange_strong(noCode, code);
    if (interruptions.fetch_add(1) == 0) {
        return;  // each child's supervisor ends its child (ChildProcess::wait)
    }
    // Held to the end: a child being started is registered first, none
    // starts or is taken back after.
    const std::lock_guard<std::mutex> noneStarts(starts);
    ending = true;
    const std::lock_guard<std::mutex> one(lock);
    // One deadline for all children together, not one each.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(childStartsWithin);
    for (const auto& [child, up] : children()) {
        // up runs with lock held, so it must not call back into this registry.
        while (!up() && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        endChild(child);
    }
    // Awaited only after all were told to end, so that they wind down side by side. Folders
    // follow, as a live child could still use them.
    for (const auto& entry : children()) {
        awaitChild(entry.first);
    }
    for (const std::string& folder : folders()) {
        // With an error code, a folder that cannot be removed does not stop the rest.
        std::error_code error;
        std::filesystem::remove_all(filePath(folder), error);
    }
    endNow(firstCode.load());
}

}  // namespace mphost::interruption
