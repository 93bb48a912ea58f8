// The table of the library's live blocks and the state of each thread,
// shared by the halves of each platform that see the allocations (the
// interposed allocator natively, hooked import tables on Windows). Nothing
// here allocates through the watched allocator: the table lives in pages
// of its own.
#include "AllocationWatch.h"

#include <algorithm>
#include <atomic>
#include <map>

#include "AllocationWatchTable.h"

namespace mphost::watch {

thread_local ThreadState current = {false, false, false};
std::atomic<uint32_t> currentCall{libraryThreadCall};

namespace {

struct Block {
    uintptr_t address;  // 0: free slot
    uint64_t number;
    size_t size;
    uint32_t call;
};

constexpr size_t tableSlots = size_t{1} << 20;  // a power of two

std::atomic_flag tableLock = ATOMIC_FLAG_INIT;
Block* table = nullptr;  // mapped on first use
size_t liveBlocks = 0;
std::atomic<uint64_t> numbered{1};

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

class Locked {
public:
    Locked()
    {
        while (tableLock.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~Locked() { tableLock.clear(std::memory_order_release); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
};

size_t slotOf(uintptr_t address)
{
    return static_cast<size_t>((address >> 4) * 0x9E3779B97F4A7C15ull) & (tableSlots - 1);
}

std::atomic<bool> armed{false};

}  // namespace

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

namespace {

// Under the lock.
void insert(void* block, size_t size)
{
    if (table == nullptr) {
        table = static_cast<Block*>(mapPages(tableSlots * sizeof(Block)));
        if (table == nullptr) {
            return;
        }
    }
    if (liveBlocks >= tableSlots / 2) {
        return;  // more than the table holds: the rest is not watched
    }
    size_t slot = slotOf(reinterpret_cast<uintptr_t>(block));
    while (table[slot].address != 0) {
        slot = (slot + 1) & (tableSlots - 1);
    }
    table[slot] = {reinterpret_cast<uintptr_t>(block), numbered.fetch_add(1), size,
                   current.libraryThread ? libraryThreadCall : currentCall.load()};
    ++liveBlocks;
}

// Under the lock; linear probing, closed up behind the removed block.
void remove(void* block)
{
    if (table == nullptr || liveBlocks == 0 || block == nullptr) {
        return;
    }
    const auto address = reinterpret_cast<uintptr_t>(block);
    size_t slot = slotOf(address);
    while (table[slot].address != address) {
        if (table[slot].address == 0) {
            return;
        }
        slot = (slot + 1) & (tableSlots - 1);
    }
    table[slot].address = 0;
    --liveBlocks;
    for (size_t next = (slot + 1) & (tableSlots - 1); table[next].address != 0; next = (next + 1) & (tableSlots - 1)) {
        const size_t home = slotOf(table[next].address);
        const bool between = slot <= next ? (home > slot && home <= next) : (home > slot || home <= next);
        if (!between) {
            table[slot] = table[next];
            table[next].address = 0;
            slot = next;
        }
    }
}

}  // namespace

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

void* tracked(void* block, size_t size)
{
    if (block != nullptr) {
        const Locked locked;
        insert(block, size);
    }
    return block;
}

void untrack(void* block)
{
    if (block != nullptr && liveBlocks != 0) {
        const Locked locked;
        remove(block);
    }
}

namespace {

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

void beginLibraryCall(const std::string& call)
{
    if (!armed.load()) {
        return;
    }
    auto& index = callIndex();
    auto found = index.find(call);
    if (found == index.end() && callNames().size() < 60000) {
        found = index.emplace(call, static_cast<uint32_t>(callNames().size())).first;
        callNames().push_back(call);
    }
    currentCall.store(found != index.end() ? found->second : libraryThreadCall);
    current.inCall = true;
}

void endLibraryCall()
{
    current.inCall = false;
}

HostCode::HostCode() : was(current.hostCode)
{
    current.hostCode = true;
}

HostCode::~HostCode()
{
    current.hostCode = was;
}

uint64_t nextBlock()
{
    return numbered.load();
}

std::vector<KeptBlocks> keptSince(uint64_t first, uint64_t end)
{
    std::map<uint32_t, KeptBlocks> byCall;
    {
        const Locked locked;
        for (size_t slot = 0; table != nullptr && slot < tableSlots; ++slot) {
            const Block& block = table[slot];
            if (block.address != 0 && block.number >= first && block.number < end) {
                KeptBlocks& kept = byCall[block.call];
                ++kept.blocks;
                kept.bytes += block.size;
            }
        }
    }
    std::vector<KeptBlocks> kept;
    for (auto& [call, blocks] : byCall) {
        blocks.call = call < callNames().size() ? callNames()[call] : "a call";
        kept.push_back(blocks);
    }
    std::sort(kept.begin(), kept.end(), [](const KeptBlocks& a, const KeptBlocks& b) { return a.blocks > b.blocks; });
    return kept;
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
            const uint32_t call = libraryThreadCalls[i].load();
            running.push_back(call < callNames().size() ? callNames()[call] : "a call");
        }
    }
    return running;
}

}  // namespace mphost::watch
