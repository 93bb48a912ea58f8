#include "GuardedMemory.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace mphost {

namespace {

enum State { Open, Sealed, Retired };

// The blocks the crash handlers look through: written only by the thread
// that owns a block, read by a handler on any thread.
struct Block {
    std::atomic<uintptr_t> base{0};
    std::atomic<size_t> usable{0};
    std::atomic<size_t> guard{0};
    std::atomic<int> state{Open};
    const char* name = nullptr;
};
constexpr int blockCount = 256;
Block blocks[blockCount];
std::atomic<bool> taken[blockCount];

int takeSlot()
{
    for (int i = 0; i < blockCount; ++i) {
        // Reset on each round, because a failed exchange writes true into it.
        bool expected = false;
        if (taken[i].compare_exchange_strong(expected, true)) {
            return i;
        }
    }
    return -1;  // not named in messages, still guarded
}

size_t pageSize()
{
#if defined(_WIN32)
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    return info.dwPageSize;
#else
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
#endif
}

// "wrote into " + name, cut to fit; static storage, since no handler may
// allocate.
const char* phrase(const char* verb, const char* name)
{
    static char text[160];
    std::snprintf(text, sizeof(text), "%s%s", verb, name);
    return text;
}

// The memory given back most recently, kept inaccessible and named; the
// oldest of them is freed when another comes.
struct Retiring {
    uint8_t* base = nullptr;
    size_t size = 0;
    int slot = -1;
    uint8_t* hostView = nullptr;
};
constexpr size_t retiredKept = 32;
Retiring retired[retiredKept];
size_t nextRetired = 0;
std::atomic_flag retiring = ATOMIC_FLAG_INIT;

Retiring keepRetired(const Retiring& gone)
{
    while (retiring.test_and_set(std::memory_order_acquire)) {
    }
    const Retiring oldest = retired[nextRetired];
    retired[nextRetired] = gone;
    nextRetired = (nextRetired + 1) % retiredKept;
    retiring.clear(std::memory_order_release);
    return oldest;
}

// Blocks past their time, kept mapped for the next of their size: its
// pages are there already, where a fresh mapping faults in each (a long
// text's 4 MiB are a thousand faults).
struct Spare {
    uint8_t* base = nullptr;
    size_t size = 0;  // with the guard page
    uint8_t* hostView = nullptr;
};
constexpr size_t sparesKept = 8;
// From this size a block past its time gives its pages back: what it held
// can never be read again, and a long text's retired copies would otherwise
// stay resident beside the next.
constexpr size_t droppedFrom = size_t{1} << 20;
#if !defined(_WIN32)
// Up to this size a block has a second view, the host's, natively: a value
// written there needs no write access to the block the library is given.
// Larger blocks, whose pages the two views would each fault in, have none.
constexpr size_t viewedUpTo = size_t{64} << 10;
#endif
constexpr size_t mostSpareBytes = size_t{16} << 20;
Spare spares[sparesKept];

void dropPages(uint8_t* base, size_t size)
{
#if defined(_WIN32)
    VirtualAlloc(base, size, MEM_RESET, PAGE_NOACCESS);
#else
    madvise(base, size, MADV_DONTNEED);
#endif
}

void unmap(uint8_t* base, size_t size, uint8_t* hostView)
{
#if defined(_WIN32)
    (void)size;
    (void)hostView;
    VirtualFree(base, 0, MEM_RELEASE);
#else
    munmap(base, size);
    if (hostView != nullptr) {
        munmap(hostView, size - static_cast<size_t>(sysconf(_SC_PAGESIZE)));
    }
#endif
}

void forget(const Retiring& gone)
{
    if (gone.base == nullptr) {
        return;
    }
    if (gone.slot >= 0) {
        blocks[gone.slot].base.store(0);
        taken[gone.slot].store(false);
    }
    while (retiring.test_and_set(std::memory_order_acquire)) {
    }
    size_t spareBytes = 0;
    Spare* room = nullptr;
    for (Spare& spare : spares) {
        spareBytes += spare.size;
        room = spare.base == nullptr && room == nullptr ? &spare : room;
    }
    const bool kept = room != nullptr && spareBytes + gone.size <= mostSpareBytes;
    if (kept) {
        *room = {gone.base, gone.size, gone.hostView};
    }
    retiring.clear(std::memory_order_release);
    if (!kept) {
        unmap(gone.base, gone.size, gone.hostView);
    }
}

// A spare of `size` bytes (with the guard page); empty when there is none.
Spare spareOf(size_t size)
{
    while (retiring.test_and_set(std::memory_order_acquire)) {
    }
    Spare found;
    for (Spare& spare : spares) {
        if (spare.base != nullptr && spare.size == size) {
            found = spare;
            spare = {};
            break;
        }
    }
    retiring.clear(std::memory_order_release);
    return found;
}

}  // namespace

void* GuardedMemory::place(size_t size)
{
    // Pages are kept while the new size fits, so a pointer from an earlier call may still point
    // into them.
    if (size > usable || base == nullptr) {
        release();
        reserve(size);
    } else if (state != Open) {
        protect(Open);
    }
    // With 4096-byte pages, 10 bytes start at base + 4086, so offset 10 is the guard page's first
    // byte. The start is therefore not aligned, and for size 0 it is the guard page itself.
    return base + usable - size;
}

const void* GuardedMemory::copy(const std::vector<uint8_t>& bytes)
{
    if (base == nullptr || bytes.size() > usable) {
        release();
        reserve(bytes.size());
    }
    uint8_t* const start = base + usable - bytes.size();
    if (hostView == nullptr && state != Open) {
        protect(Open);
    }
    if (!bytes.empty()) {
        std::memcpy(hostView == nullptr ? start : hostView + (start - base), bytes.data(), bytes.size());
    }
    if (hostView != nullptr) {
        // Written where only the host sees it: the library's view goes from
        // inaccessible to readable, never writable in between.
        seal();
    }
    return start;
}

void GuardedMemory::seal()
{
    if (state != Sealed) {
        protect(Sealed);
    }
}

void GuardedMemory::retire()
{
    protect(Retired);
}

// Changes the usable pages only; the guard page after them stays inaccessible in every state.
void GuardedMemory::protect(int state)
{
    if (base == nullptr) {
        return;
    }
#if defined(_WIN32)
    const DWORD access = state == Open ? PAGE_READWRITE : state == Sealed ? PAGE_READONLY : PAGE_NOACCESS;
    DWORD previous = 0;
    VirtualProtect(base, usable, access, &previous);
#else
    const int access = state == Open ? PROT_READ | PROT_WRITE : state == Sealed ? PROT_READ : PROT_NONE;
    mprotect(base, usable, access);
#endif
    this->state = state;
    if (slot >= 0) {
        blocks[slot].state.store(state);
    }
}

void GuardedMemory::reserve(size_t size)
{
    const size_t page = pageSize();
    usable = ((size + page - 1) / page) * page;
    if (usable < page) {
        usable = page;
    }
    const Spare spare = spareOf(usable + page);
    void* memory = spare.base;
    hostView = spare.hostView;
#if defined(_WIN32)
    DWORD previous = 0;
    if (memory != nullptr) {
        VirtualProtect(memory, usable, PAGE_READWRITE, &previous);
    } else {
        memory = VirtualAlloc(nullptr, usable + page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
        if (memory == nullptr ||
            !VirtualProtect(static_cast<uint8_t*>(memory) + usable, page, PAGE_NOACCESS, &previous)) {
            throw std::bad_alloc();
        }
    }
#else
    if (memory != nullptr) {
        mprotect(memory, usable, PROT_READ | PROT_WRITE);  // its guard page stays as it was
    } else if (usable <= viewedUpTo) {
        // Shared pages, so that a second mapping of them is the host's
        // view; its guard page a mapping of another kind, never merged with
        // the block when both are inaccessible.
        memory = mmap(nullptr, usable + page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (memory == MAP_FAILED ||
            mmap(memory, usable, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED) {
            throw std::bad_alloc();
        }
        void* view = mremap(memory, 0, usable, MREMAP_MAYMOVE);
        if (view == MAP_FAILED) {
            munmap(memory, usable + page);
            throw std::bad_alloc();
        }
        hostView = static_cast<uint8_t*>(view);
    } else {
        memory = mmap(nullptr, usable + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED || mprotect(static_cast<uint8_t*>(memory) + usable, page, PROT_NONE) != 0) {
            throw std::bad_alloc();
        }
    }
#endif
    base = static_cast<uint8_t*>(memory);
    guardSize = page;
    state = Open;
    slot = takeSlot();
    if (slot >= 0) {
        Block& block = blocks[slot];
        block.name = name;
        block.state.store(Open);
        block.usable.store(usable);
        block.guard.store(guardSize);
        block.base.store(reinterpret_cast<uintptr_t>(base));
    }
}

void GuardedMemory::release()
{
    if (base == nullptr) {
        return;
    }
    // Kept inaccessible a while, still named: a library that reads what it
    // was lent after the call meets this memory, not the next that reuses
    // its addresses, and is told what it was.
    protect(Retired);
    if (usable >= droppedFrom) {
        dropPages(base, usable);
    }
    const Retiring gone{base, usable + guardSize, slot, hostView};
    const Retiring oldest = keepRetired(gone);
    forget(oldest);
    base = nullptr;
    hostView = nullptr;
    usable = 0;
    slot = -1;
}

const char* guardedFault(uintptr_t address, bool write)
{
    for (const Block& block : blocks) {
        const uintptr_t base = block.base.load();
        const size_t usable = block.usable.load();
        // The test against base comes first, since the unsigned subtraction would wrap for a lower
        // address.
        if (base == 0 || address < base || address - base >= usable + block.guard.load()) {
            continue;
        }
        // Tested before the state, so running past a retired block is still reported as running
        // past it.
        if (address - base >= usable) {
            return phrase(write ? "wrote past " : "read past ", block.name);
        }
        if (block.state.load() == Retired) {
            return phrase("used, after its call had returned, ", block.name);
        }
        return phrase(write ? "wrote into " : "read ", block.name);
    }
    return nullptr;
}

}  // namespace mphost
