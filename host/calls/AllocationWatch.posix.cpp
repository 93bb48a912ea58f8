// The C allocator and pthread_create, interposed in mphost's executable:
// the dynamic linker binds every library's calls of them (the library's,
// its shared C++ runtime's) to these, which forward to the C library's own.
// Nothing here may allocate through malloc: the table of live blocks lives
// in pages of its own.
// The build takes this file for the plain POSIX builds; the sanitized and
// Windows builds take AllocationWatch.off.cpp.
#include "AllocationWatch.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>

extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* block, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* block);
}

namespace mphost::watch {

namespace {

// Who is allocating, per thread.
struct ThreadState {
    bool inCall;         // a library call runs on this thread
    bool hostCode;       // the host's own callback inside it
    bool libraryThread;  // a thread the library started
};
thread_local ThreadState current = {false, false, false};

struct Block {
    uintptr_t address;  // 0: free slot
    uint64_t number;
    size_t size;
    uint32_t call;
};

constexpr size_t tableSlots = size_t{1} << 20;  // a power of two
constexpr uint32_t libraryThreadCall = 0;       // the name of blocks made on the library's threads

std::atomic_flag tableLock = ATOMIC_FLAG_INIT;
Block* table = nullptr;  // mapped on first use
size_t liveBlocks = 0;
std::atomic<uint64_t> numbered{1};
std::atomic<uint32_t> currentCall{libraryThreadCall};

// The calling thread's allocations, for failing one of them.
uint64_t countedOnCaller = 0;
uint64_t failAt = 0;
bool failedOnce = false;

// The library's threads, by kernel thread id, and the calls that started
// them.
constexpr size_t threadSlots = 1024;
std::atomic<pid_t> libraryThreads[threadSlots];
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

bool tracking()
{
    return (current.inCall && !current.hostCode) || current.libraryThread;
}

// Under the lock.
void insert(void* block, size_t size)
{
    if (table == nullptr) {
        void* pages =
            mmap(nullptr, tableSlots * sizeof(Block), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (pages == MAP_FAILED) {
            return;
        }
        table = static_cast<Block*>(pages);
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

struct Launch {
    void* (*start)(void*);
    void* argument;
    uint32_t call;  // what started it
};

void* launchLibraryThread(void* launch)
{
    const Launch what = *static_cast<Launch*>(launch);
    __libc_free(launch);
    current.libraryThread = true;
    const size_t at = libraryThreadCount.fetch_add(1);
    if (at < threadSlots) {
        libraryThreadCalls[at].store(what.call);
        libraryThreads[at].store(static_cast<pid_t>(syscall(SYS_gettid)));
    }
    return what.start(what.argument);
}

}  // namespace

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
        const pid_t thread = libraryThreads[i].load();
        char path[64];
        std::snprintf(path, sizeof(path), "/proc/self/task/%d", static_cast<int>(thread));
        if (thread != 0 && access(path, F_OK) == 0) {
            const uint32_t call = libraryThreadCalls[i].load();
            running.push_back(call < callNames().size() ? callNames()[call] : "a call");
        }
    }
    return running;
}

}  // namespace mphost::watch

using mphost::watch::failsNow;
using mphost::watch::tracked;
using mphost::watch::tracking;
using mphost::watch::untrack;

extern "C" {

void* malloc(size_t size)
{
    if (!tracking()) {
        return __libc_malloc(size);
    }
    if (failsNow()) {
        errno = ENOMEM;
        return nullptr;
    }
    return tracked(__libc_malloc(size), size);
}

void* calloc(size_t count, size_t size)
{
    if (!tracking()) {
        return __libc_calloc(count, size);
    }
    if (failsNow()) {
        errno = ENOMEM;
        return nullptr;
    }
    return tracked(__libc_calloc(count, size), count * size);
}

void* realloc(void* block, size_t size)
{
    if (tracking() && failsNow()) {
        errno = ENOMEM;
        return nullptr;
    }
    // The old block is gone whoever made it; the new one is the library's
    // when the library asks.
    void* moved = __libc_realloc(block, size);
    if (moved != nullptr || size == 0) {
        untrack(block);
    }
    return tracking() ? tracked(moved, size) : moved;
}

void* reallocarray(void* block, size_t count, size_t size)
{
    if (size != 0 && count > SIZE_MAX / size) {
        errno = ENOMEM;
        return nullptr;
    }
    return realloc(block, count * size);
}

void free(void* block)
{
    untrack(block);
    __libc_free(block);
}

void* memalign(size_t alignment, size_t size)
{
    if (!tracking()) {
        return __libc_memalign(alignment, size);
    }
    if (failsNow()) {
        errno = ENOMEM;
        return nullptr;
    }
    return tracked(__libc_memalign(alignment, size), size);
}

void* aligned_alloc(size_t alignment, size_t size)
{
    return memalign(alignment, size);
}

int posix_memalign(void** out, size_t alignment, size_t size)
{
    if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) {
        return EINVAL;
    }
    void* block = memalign(alignment, size);
    if (block == nullptr) {
        return ENOMEM;
    }
    *out = block;
    return 0;
}

void* valloc(size_t size)
{
    return memalign(static_cast<size_t>(sysconf(_SC_PAGESIZE)), size);
}

void* pvalloc(size_t size)
{
    const auto page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return memalign(page, (size + page - 1) / page * page);
}

int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*), void* argument)
{
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const auto create = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    if (!tracking()) {
        return create(thread, attributes, start, argument);
    }
    auto* launch = static_cast<mphost::watch::Launch*>(__libc_malloc(sizeof(mphost::watch::Launch)));
    if (launch == nullptr) {
        return EAGAIN;
    }
    *launch = {start, argument,
               mphost::watch::current.libraryThread ? mphost::watch::libraryThreadCall
                                                    : mphost::watch::currentCall.load()};
    const int started = create(thread, attributes, mphost::watch::launchLibraryThread, launch);
    if (started != 0) {
        __libc_free(launch);
    }
    return started;
}

}  // extern "C"
