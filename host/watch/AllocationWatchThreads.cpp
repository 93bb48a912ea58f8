// The state of each thread the allocation watch sees: whether a call of the
// library's runs on it, mphost's own code inside that call, or whether the
// library started it; the names of the calls blocks are made in; and the
// allocation of the calling thread set to fail. Nothing here allocates
// while the library's allocations are tracked.
#include <algorithm>
#include <atomic>
#include <map>

#include "AllocationWatch.h"
#include "AllocationWatchTable.h"

namespace mphost::watch {

thread_local ThreadState current = {false, false, false};
std::atomic<uint32_t> currentCall{libraryThreadCall};

namespace {

// The calling thread's allocations, for failing one of them.
uint64_t countedOnCaller = 0;
uint64_t failAt = 0;
bool failedOnce = false;

// The library's threads, by the system's thread id, and the calls that
// started them.
constexpr size_t threadSlots = 1024;
std::atomic<uint64_t> libraryThreads[threadSlots];
std::atomic<uint32_t> libraryThreadCalls[threadSlots];
std::atomic<size_t> libraryThreadCount{0};

std::atomic<bool> armed{false};

// The names of the calls blocks were made in; index 0 is the library's
// threads. Written on the checking thread only, outside tracking.
std::vector<std::string>& callNames()
{
    static std::vector<std::string> names = {libraryThreadName};
    return names;
}
std::map<std::string, uint32_t>& callIndex()
{
    static std::map<std::string, uint32_t> index;
    return index;
}

}  // namespace

const char* callName(uint32_t call)
{
    return call < callNames().size() ? callNames()[call].c_str() : "a call";
}

void arm()
{
    armed.store(true);
}

bool watching()
{
    return armed.load();
}

bool tracking()
{
    return armed.load(std::memory_order_relaxed) && ((current.inCall && !current.hostCode) || current.libraryThread);
}

// Whether this allocation of the calling thread is the one set to fail.
bool failsNow()
{
    if (!current.inCall || current.hostCode || current.libraryThread) {
        return false;
    }
    ++countedOnCaller;
    if (failAt != 0 && countedOnCaller == failAt) {
        failAt = 0;
        failedOnce = true;
        return true;
    }
    return false;
}

void registerLibraryThread(uint64_t thread, uint32_t call)
{
    current.libraryThread = true;
    const size_t at = libraryThreadCount.fetch_add(1);
    if (at < threadSlots) {
        libraryThreadCalls[at].store(call);
        libraryThreads[at].store(thread);
    }
}

bool available()
{
    return true;
}

const char* unavailableReason()
{
    return "";
}

namespace {

// The number of a call's name, added when it is new and there is room.
uint32_t callNumber(const std::string& call)
{
    auto& index = callIndex();
    auto found = index.find(call);
    if (found == index.end() && callNames().size() < 60000) {
        found = index.emplace(call, static_cast<uint32_t>(callNames().size())).first;
        callNames().push_back(call);
    }
    return found != index.end() ? found->second : libraryThreadCall;
}

}  // namespace

void beginLibraryCall(const std::string& call)
{
    if (!armed.load()) {
        return;
    }
    currentCall.store(callNumber(call));
    current.inCall = true;
}

void registerCall(const std::string& call)
{
    if (armed.load()) {
        callNumber(call);
    }
}

HostCode::HostCode() : was(current.hostCode)
{
    current.hostCode = true;
}

HostCode::~HostCode()
{
    current.hostCode = was;
}

void failAllocation(uint64_t count)
{
    failAt = count;
    countedOnCaller = 0;
    if (count != 0) {
        failedOnce = false;
    }
}

uint64_t allocationsOnCallingThread()
{
    return countedOnCaller;
}

bool allocationFailed()
{
    return failedOnce;
}

std::vector<std::string> libraryThreadsRunning()
{
    std::vector<std::string> running;
    const size_t known = std::min(libraryThreadCount.load(), threadSlots);
    for (size_t i = 0; i < known; ++i) {
        const uint64_t thread = libraryThreads[i].load();
        if (thread != 0 && threadRunning(thread)) {
            running.push_back(callName(libraryThreadCalls[i].load()));
        }
    }
    return running;
}

}  // namespace mphost::watch
