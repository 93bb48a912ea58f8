// What the platform halves of the allocation watch share: the state of each
// thread, and the table of the library's live blocks.
#pragma once

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>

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

// Whether what this thread allocates now is the library's.
bool tracking();
// Whether this allocation of the calling thread is the one set to fail.
bool failsNow();
// Adds a block the library made to the table (null is nothing), answers it.
void* tracked(void* block, size_t size);
// Forgets a block wherever it is freed.
void untrack(void* block);

// Every watched allocator takes one of these two shapes: the allocation set
// to fail fails (ENOMEM, as the C runtime says it), the rest are forwarded
// by `forward` and, while the library allocates, tracked as `size` bytes.
template <typename Forward>
void* watchedAllocation(size_t size, Forward forward)
{
    if (tracking() && failsNow()) {
        errno = ENOMEM;
        return nullptr;
    }
    void* block = forward();
    return tracking() ? tracked(block, size) : block;
}

// The old block is gone whoever made it once it moved (or, where a size of
// 0 frees, once it is 0); the new one is the library's when the library asks.
template <typename Forward>
void* watchedReallocation(void* block, size_t size, bool zeroFrees, Forward forward)
{
    if (tracking() && failsNow()) {
        errno = ENOMEM;
        return nullptr;
    }
    void* moved = forward();
    if (moved != nullptr || (zeroFrees && size == 0)) {
        untrack(block);
    }
    return tracking() ? tracked(moved, size) : moved;
}

// This thread is one the library started, by `call`, known by `thread`.
void registerLibraryThread(uint64_t thread, uint32_t call);

// Of each platform: pages for the table, and whether a thread still runs.
void* mapPages(size_t size);
bool threadRunning(uint64_t thread);

}  // namespace mphost::watch
