// What the platform halves of the allocation watch share: the state of each
// thread, the table of the library's live blocks, and what is done to them.
//
// A block the library makes is asked of its allocator with room for guard
// bytes after its end (the allocator's own slack included); the library is
// handed it filled with freshFill (zeros where the call zeroes by contract)
// and the guard bytes hold guardFill. A freed block is filled with
// freedFill and held back from the allocator in a quarantine (at most
// quarantineBlocks blocks and quarantineBytes bytes; blocks larger than
// quarantinedAtMost go back at once) before it goes back. The guards of the
// blocks made or freed during a call are checked once it returns, every
// live and quarantined block's at checkpoint(); a broken guard or a freed
// block written to is a fault, kept in words until taken.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "../base/FillPatterns.h"

namespace mphost::watch {

// Who is allocating, per thread.
struct ThreadState {
    bool inCall;         // a library call runs on this thread
    bool hostCode;       // the host's own callback inside it
    bool libraryThread;  // a thread the library started
};
extern thread_local ThreadState current;

// The call blocks are made in; libraryThreadCall names blocks made on the
// library's own threads.
constexpr uint32_t libraryThreadCall = 0;
extern std::atomic<uint32_t> currentCall;

constexpr size_t quarantineBlocks = 4096;
constexpr size_t quarantineBytes = size_t{4} << 20;
constexpr size_t quarantinedAtMost = size_t{1} << 20;

// Gives a block back to the allocator that made it; `context` is what the
// block was made with (its heap, on Windows).
using Release = void (*)(void* block, void* context);
struct Origin {
    Release release;
    void* context;
    // What the allocator made of a block asked for `asked` bytes, its slack
    // included; null where that is what was asked.
    size_t (*usable)(void* block, size_t asked) = nullptr;
};

// The call a block was made in, by its number in the table ("a call" for
// one it does not know); safe in a crash handler.
const char* callName(uint32_t call);

// Set once the quarantine went back before an unload, until the next
// library is watched: a runtime a block came from may be gone meanwhile.
extern std::atomic<bool> allocatorsMayBeGone;

// Whether what this thread allocates now is the library's.
bool tracking();
// Whether this allocation of the calling thread is the one set to fail.
bool failsNow();

// The bytes to ask of the allocator for a block of `size`: the block and
// at least one guard's worth after it, to an alignment of 16.
size_t guardedCapacity(size_t size);
// What a block the library is handed holds.
enum class Fill {
    Fresh,  // freshFill
    Zero,   // zeros, as calloc promises
    Kept,   // what it held (a block reallocated by the allocator itself)
};
// A block the library made, at least `capacity` bytes from `origin`, enters
// the table filled and guarded (null is nothing); answers it.
void* tracked(void* block, size_t size, size_t capacity, Fill fill, const Origin& origin);
// A block the page heap makes, aligned to `alignment`, or null when the
// page heap is off or full.
void* pagedBlock(size_t size, size_t alignment, Fill fill);

// What free does with a block.
enum class Disposal {
    Forward,  // not the library's: the allocator frees it now
    Kept,     // the library's: quarantined, or given back by the watch
    Refused,  // a fault (freed twice, or not a block's start): not freed
};
Disposal dispose(void* block);

// The block as the table holds it.
struct Held {
    size_t size = 0;
    size_t capacity = 0;
    Origin origin{};
};
bool held(const void* block, Held& what);
// The block now holds `size` bytes in place (size <= its capacity).
void resize(void* block, size_t size);

// The blocks made by an allocator that is gone (a destroyed heap, a C
// runtime unloaded with the library) leave the table and the quarantine;
// where `checked`, their guards and fills are checked first, while they
// still can be.
void forget(const Origin& origin, bool checked);

// Every watched allocation takes this shape: the allocation set to fail
// fails (ENOMEM, as the C runtime says it); the rest are made by
// `allocate(bytes)` with room for the guards, or by the page heap, while
// the library allocates; otherwise they are passed on as they are.
template <typename Allocate>
void* watchedAllocation(size_t size, Fill fill, const Origin& origin, Allocate allocate, size_t alignment = 16)
{
    if (!tracking()) {
        return allocate(size);
    }
    if (failsNow()) {
        errno = ENOMEM;
        return nullptr;
    }
    if (void* paged = pagedBlock(size, alignment, fill)) {
        return paged;
    }
    size_t capacity = guardedCapacity(size);
    void* block = allocate(capacity);
    if (block != nullptr && origin.usable != nullptr && capacity > size) {
        capacity = origin.usable(block, capacity);
    }
    return tracked(block, size, capacity, fill, origin);
}

// A free: the library's blocks stay with the watch, the rest go on.
template <typename Free>
void watchedFree(void* block, Free free)
{
    if (block == nullptr || dispose(block) == Disposal::Forward) {
        free(block);
    }
}

// A reallocation. A block of the table moves to a new block made as
// `allocate` makes one, the old one freed as any; another block is passed
// to `reallocate` and, while the library allocates, the result is tracked
// without guards. Where `zeroFrees`, a size of 0 frees; where `zeroGrown`,
// the grown part is zero, else fresh.
template <typename Allocate, typename Reallocate>
void* watchedReallocation(void* block, size_t size, bool zeroFrees, bool zeroGrown, const Origin& origin,
                          Allocate allocate, Reallocate reallocate, size_t alignment = 16)
{
    if (block == nullptr) {
        return watchedAllocation(size, zeroGrown ? Fill::Zero : Fill::Fresh, origin, allocate, alignment);
    }
    Held old;
    if (!held(block, old)) {
        if (tracking() && failsNow()) {
            errno = ENOMEM;
            return nullptr;
        }
        void* moved = reallocate(block, size);
        return tracking() ? tracked(moved, size, size, Fill::Kept, origin) : moved;
    }
    if (zeroFrees && size == 0) {
        dispose(block);
        return nullptr;
    }
    void* moved = watchedAllocation(size, zeroGrown ? Fill::Zero : Fill::Fresh, origin, allocate, alignment);
    if (moved == nullptr) {
        return nullptr;
    }
    std::memcpy(moved, block, size < old.size ? size : old.size);
    dispose(block);
    return moved;
}

// Holds a lock that allocates nothing and never sleeps, as one taken inside
// the allocator must.
class SpinLocked {
public:
    explicit SpinLocked(std::atomic_flag& flag) : flag(flag)
    {
        while (flag.test_and_set(std::memory_order_acquire)) {
        }
    }
    ~SpinLocked() { flag.clear(std::memory_order_release); }
    SpinLocked(const SpinLocked&) = delete;
    SpinLocked& operator=(const SpinLocked&) = delete;

private:
    std::atomic_flag& flag;
};

// This thread is one the library started, by `call`, known by `thread`.
void registerLibraryThread(uint64_t thread, uint32_t call);

// Of each platform: pages for the table, and whether a thread still runs.
void* mapPages(size_t size);
bool threadRunning(uint64_t thread);

// Of each platform, for the page heap: address space reserved and not
// accessible; pages of it made accessible (zeroed) or not again.
void* reservePages(size_t size);
bool openPages(void* start, size_t size);
void closePages(void* start, size_t size);

}  // namespace mphost::watch
