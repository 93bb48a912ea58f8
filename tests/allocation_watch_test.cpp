// The allocation watch's table, its fills, guards and quarantine, and its
// page heap, driven as the host drives them: blocks made and freed inside
// a call into "the library" (beginLibraryCall .. endLibraryCall), the
// faults taken in words. Natively only, where mphost interposes the C
// allocator; the sanitizers own it in their builds.
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "host/base/FillPatterns.h"
#include "host/watch/AllocationWatch.h"
#include "host/watch/AllocationWatchTable.h"

namespace {

namespace watch = mphost::watch;

// Through pointers the compiler cannot see through, so that no pair of
// calls is folded away.
void* (*volatile allocate)(size_t) = std::malloc;
void* (*volatile allocateZeroed)(size_t, size_t) = std::calloc;
void* (*volatile reallocate)(void*, size_t) = std::realloc;
void (*volatile release)(void*) = std::free;

// Runs `body` as the library's call named `name`.
template <class Body>
void inCall(const std::string& name, const Body& body)
{
    watch::beginLibraryCall(name);
    body();
    watch::endLibraryCall();
}

class AllocationWatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!watch::available()) {
            GTEST_SKIP() << watch::unavailableReason();
        }
        watch::arm();
        watch::takeFault();
    }
    void TearDown() override
    {
        watch::usePageHeap(false);
        watch::takeFault();
    }
};

bool allBytes(const void* block, size_t size, uint8_t value)
{
    const auto* bytes = static_cast<const uint8_t*>(block);
    for (size_t i = 0; i < size; ++i) {
        if (bytes[i] != value) {
            return false;
        }
    }
    return true;
}

TEST_F(AllocationWatch, HandsOutFreshOrZeroBlocksOfTheSizeAsked)
{
    void* fresh = nullptr;
    void* zeroed = nullptr;
    inCall("make", [&] {
        fresh = allocate(24);
        zeroed = allocateZeroed(3, 8);
    });
    ASSERT_NE(fresh, nullptr);
    EXPECT_TRUE(allBytes(fresh, 24, mphost::freshFill));
    EXPECT_TRUE(allBytes(zeroed, 24, 0));
    // A correct library that uses all it is told it has stays in its block.
    EXPECT_EQ(malloc_usable_size(fresh), 24u);
    inCall("use", [&] { std::memset(fresh, 1, malloc_usable_size(fresh)); });
    inCall("free", [&] {
        release(fresh);
        release(zeroed);
    });
    EXPECT_EQ(watch::takeFault(), "");
}

TEST_F(AllocationWatch, NamesAWritePastTheEndOnceWithTheBlockAndBothCalls)
{
    uint8_t* block = nullptr;
    inCall("deliverPinValue(pin 1, 24 bytes)", [&] {
        block = static_cast<uint8_t*>(allocate(24));
        block[24] = 0;
        block[25] = 0;
    });
    EXPECT_EQ(watch::takeFault(), "wrote 2 bytes past the end of a 24-byte block allocated in deliverPinValue(pin 1, "
                                  "24 bytes); found after deliverPinValue(pin 1, 24 bytes)");
    inCall("release()", [&] { release(block); });
    watch::checkpoint("the calls of a test");
    EXPECT_EQ(watch::takeFault(), "") << "mended once found";
}

TEST_F(AllocationWatch, NamesAWriteIntoAFreedBlock)
{
    auto* block = static_cast<uint8_t*>(nullptr);
    inCall("createModuleInstance", [&] { block = static_cast<uint8_t*>(allocate(40)); });
    inCall("release()", [&] { release(block); });
    EXPECT_TRUE(allBytes(block, 40, mphost::freedFill)) << "held back, filled";
    block[8] = 1;
    watch::checkpoint("the calls of a test");
    EXPECT_EQ(watch::takeFault(), "wrote into a 40-byte block after it was freed in release() (at offset 8; it was "
                                  "allocated in createModuleInstance); found at the end of the calls of a test");
}

TEST_F(AllocationWatch, RefusesAFreeTwiceAndAFreeInsideABlock)
{
    uint8_t* block = nullptr;
    inCall("make", [&] { block = static_cast<uint8_t*>(allocate(16)); });
    inCall("free inside", [&] { release(block + 8); });
    EXPECT_EQ(watch::takeFault(),
              "freed a pointer 8 bytes into a 16-byte block allocated in make, in free inside; the allocator was "
              "not given it");
    inCall("first free", [&] { release(block); });
    inCall("second free", [&] { release(block); });
    EXPECT_EQ(watch::takeFault(), "freed a 16-byte block twice: it was allocated in make and freed in first free; "
                                  "freed again in second free");
}

TEST_F(AllocationWatch, ReallocationKeepsTheValueFillsTheGrownPartAndFreesTheOld)
{
    uint8_t* block = nullptr;
    uint8_t* grown = nullptr;
    inCall("grow", [&] {
        block = static_cast<uint8_t*>(allocate(8));
        std::memset(block, 7, 8);
        grown = static_cast<uint8_t*>(reallocate(block, 32));
    });
    ASSERT_NE(grown, nullptr);
    ASSERT_NE(grown, block) << "a watched block always moves";
    EXPECT_TRUE(allBytes(grown, 8, 7));
    EXPECT_TRUE(allBytes(grown + 8, 24, mphost::freshFill));
    EXPECT_TRUE(allBytes(block, 8, mphost::freedFill));
    EXPECT_EQ(malloc_usable_size(grown), 32u);
    inCall("shrink to nothing", [&] { EXPECT_EQ(reallocate(grown, 0), nullptr); });
    EXPECT_EQ(watch::takeFault(), "");
}

TEST_F(AllocationWatch, CountsWhatIsKeptWhateverOrderBlocksAreFreedIn)
{
    const uint64_t first = watch::nextBlock();
    std::vector<void*> blocks(5000);
    inCall("make many", [&] {
        for (void*& block : blocks) {
            block = allocate(8);
        }
    });
    inCall("free most", [&] {
        // Every other one from the end, then every third of the rest: the
        // table's slots close up behind removals that wrap.
        for (size_t i = blocks.size(); i-- > 0;) {
            if (i % 2 == 1 || i % 3 == 0) {
                release(blocks[i]);
                blocks[i] = nullptr;
            }
        }
    });
    size_t left = 0;
    for (void* block : blocks) {
        left += block != nullptr ? 1 : 0;
    }
    EXPECT_EQ(watch::keptText(first, watch::nextBlock()),
              "kept " + std::to_string(left) + " blocks (" + std::to_string(8 * left) + " bytes)");
    inCall("free the rest", [&] {
        for (void* block : blocks) {
            release(block);
        }
    });
    EXPECT_EQ(watch::keptText(first, watch::nextBlock()), "");
    EXPECT_LE(watch::quarantinedBytes(), size_t{4} << 20);
    EXPECT_EQ(watch::takeFault(), "");
}

TEST_F(AllocationWatch, LeavesTheHostsOwnBlocksAlone)
{
    // Outside a call, and in the host's own code inside one.
    void* own = allocate(64);
    void* inCallback = nullptr;
    inCall("announcePinUpdate(pin 2)", [&] {
        const watch::HostCode host;
        inCallback = allocate(64);
    });
    for (void* block : {own, inCallback}) {
        ASSERT_NE(block, nullptr);
        EXPECT_FALSE(allBytes(block, 64, mphost::freshFill));
        EXPECT_GE(malloc_usable_size(block), 64u);
    }
    const size_t held = watch::quarantinedBytes();
    release(own);
    inCall("release()", [&] { release(inCallback); });
    EXPECT_EQ(watch::quarantinedBytes(), held) << "freed at once, not held back";
    // One of the host's that the library grows is the library's from then on.
    void* handed = allocate(64);
    void* grown = nullptr;
    inCall("deliverPinValue(pin 1, 64 bytes)", [&] { grown = reallocate(handed, 128); });
    ASSERT_NE(grown, nullptr) << "a block from outside the watch grows";
    watch::Held what;
    EXPECT_TRUE(watch::held(grown, what));
    inCall("release()", [&] { release(grown); });
    EXPECT_EQ(watch::takeFault(), "");
}

// An allocator of its own, as a Windows heap is: its blocks come from
// malloc, and what it was given back is counted.
int givenBack = 0;
void giveBackToOwnHeap(void* block, void* /*context*/)
{
    ++givenBack;
    std::free(block);
}
int ownHeap = 0;
const watch::Origin ownOrigin{giveBackToOwnHeap, &ownHeap};

void* fromOwnHeap(size_t size)
{
    return watch::watchedAllocation(size, watch::Fill::Fresh, ownOrigin,
                                    [](size_t bytes) { return std::malloc(bytes); });
}

TEST_F(AllocationWatch, ABlockResizedInPlaceIsGuardedAtItsNewEnd)
{
    uint8_t* block = nullptr;
    inCall("HeapAlloc", [&] { block = static_cast<uint8_t*>(fromOwnHeap(40)); });
    ASSERT_NE(block, nullptr);
    watch::resize(block, 20);
    watch::Held held;
    ASSERT_TRUE(watch::held(block, held));
    EXPECT_EQ(held.size, 20u);
    inCall("shrunk", [&] { block[20] = 0; });
    watch::checkpoint("the calls of a test");
    EXPECT_EQ(watch::takeFault(), "wrote 1 byte past the end of a 20-byte block allocated in HeapAlloc; found at the "
                                  "end of the calls of a test");
    // Grown again within its room: the new part is fresh, the end guarded.
    watch::resize(block, 30);
    EXPECT_TRUE(allBytes(block + 20, 10, mphost::freshFill));
    inCall("grown", [&] { block[30] = 0; });
    watch::checkpoint("the calls of a test");
    EXPECT_NE(watch::takeFault().find("past the end of a 30-byte block"), std::string::npos);
    inCall("HeapFree", [&] { watch::watchedFree(block, [](void* b) { std::free(b); }); });
    watch::checkpoint("the calls of a test");
    EXPECT_EQ(watch::takeFault(), "");
}

TEST_F(AllocationWatch, AHeapThatIsGoneTakesItsBlocksAlongCheckedFirst)
{
    givenBack = 0;
    uint8_t* live = nullptr;
    uint8_t* freed = nullptr;
    void* other = nullptr;
    inCall("HeapAlloc", [&] {
        live = static_cast<uint8_t*>(fromOwnHeap(24));
        freed = static_cast<uint8_t*>(fromOwnHeap(24));
        other = allocate(24);
    });
    const size_t quarantinedBefore = watch::quarantinedBytes();
    inCall("HeapFree", [&] { watch::watchedFree(freed, [](void* b) { std::free(b); }); });
    EXPECT_GT(watch::quarantinedBytes(), quarantinedBefore);
    live[24] = 0;  // past its end
    freed[0] = 1;  // after its free
    watch::forget(ownOrigin, true);
    EXPECT_EQ(watch::quarantinedBytes(), quarantinedBefore) << "the quarantine no longer holds it";
    const std::string fault = watch::takeFault();
    EXPECT_NE(fault.find("when its heap was destroyed"), std::string::npos) << fault;
    watch::Held held;
    EXPECT_FALSE(watch::held(live, held)) << "gone with its heap";
    EXPECT_FALSE(watch::held(freed, held));
    EXPECT_TRUE(watch::held(other, held)) << "another allocator's stays";
    EXPECT_EQ(givenBack, 0) << "nothing goes back to a heap that is gone";
    watch::checkpoint("the calls of a test");
    EXPECT_EQ(watch::takeFault(), "");
    inCall("free", [&] { release(other); });
    // What the heap held is the heap's: freed with it, here by hand.
    std::free(live);
    std::free(freed);
}

TEST_F(AllocationWatch, PageHeapEndsEachBlockAtItsPagesAndNamesAFault)
{
    watch::usePageHeap(true);
    uint8_t* block = nullptr;
    inCall("make paged", [&] { block = static_cast<uint8_t*>(allocate(100)); });
    ASSERT_NE(block, nullptr);
    const auto end = reinterpret_cast<uintptr_t>(block) + 112;  // 100 rounded up to 16
    EXPECT_EQ(end % 4096, 0u) << "the block ends where its pages end";
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 16, 0u);
    EXPECT_STREQ(watch::pagedFault(end, true),
                 "wrote at offset 112 of a 100-byte block, past its end; it was allocated in make paged");
    EXPECT_EQ(watch::pagedFault(reinterpret_cast<uintptr_t>(&block), false), nullptr);
    EXPECT_STREQ(watch::pagedFault(reinterpret_cast<uintptr_t>(block) - 8, false),
                 "read 8 bytes before a 100-byte block allocated in make paged");
    EXPECT_DEATH({ static_cast<void>(*reinterpret_cast<volatile uint8_t*>(end)); }, "");
    // Grown, it moves to pages of its own, aligned as malloc aligns, and
    // ends where they end.
    uint8_t* grown = nullptr;
    inCall("grow paged", [&] { grown = static_cast<uint8_t*>(reallocate(block, 200)); });
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(grown) % 16, 0u);
    EXPECT_EQ((reinterpret_cast<uintptr_t>(grown) + 208) % 4096, 0u);
    inCall("release()", [&] { release(grown); });
    EXPECT_STREQ(watch::pagedFault(reinterpret_cast<uintptr_t>(block) + 8, false),
                 "read at offset 8 of a 100-byte block freed in grow paged");
    // The first byte of its run, which is the arena's first: the first
    // block this process made.
    EXPECT_STREQ(watch::pagedFault(reinterpret_cast<uintptr_t>(block) + 112 - 4096, false),
                 "read at offset -3984 of a 100-byte block freed in grow paged");
    EXPECT_DEATH({ static_cast<void>(*reinterpret_cast<volatile uint8_t*>(block + 8)); }, "");
    EXPECT_EQ(watch::pageHeapPassedOver(), 0u);
    EXPECT_EQ(watch::takeFault(), "");
}

}  // namespace

TEST_F(AllocationWatch, PageHeapGivesTheRunsOfBlocksLongFreedToNewOnesEachTheirOwn)
{
    watch::usePageHeap(true);
    // Blocks made and freed, more than the quarantine holds, three times:
    // the oldest leave it and their runs of pages are handed out again, and
    // what is freed later never takes a run a live block was given.
    const auto makeAndFree = [](const std::string& name, bool keep) {
        std::vector<uint8_t*> blocks(5000);
        inCall("make " + name, [&] {
            for (uint8_t*& block : blocks) {
                block = static_cast<uint8_t*>(allocate(100));
            }
        });
        if (!keep) {
            inCall("free " + name, [&] {
                for (uint8_t* block : blocks) {
                    release(block);
                }
            });
        }
        return blocks;
    };
    const std::vector<uint8_t*> first = makeAndFree("first", false);
    const std::vector<uint8_t*> kept = makeAndFree("kept", true);
    makeAndFree("last", false);
    // Every run that left the quarantine went to a kept block.
    std::set<uintptr_t> firstPages;
    for (uint8_t* block : first) {
        firstPages.insert(reinterpret_cast<uintptr_t>(block) / 4096);
    }
    const auto reused = std::count_if(kept.begin(), kept.end(), [&](uint8_t* block) {
        return firstPages.count(reinterpret_cast<uintptr_t>(block) / 4096) != 0;
    });
    EXPECT_EQ(static_cast<size_t>(reused), first.size() - watch::quarantineBlocks);
    std::set<uintptr_t> pages;
    for (uint8_t* block : kept) {
        ASSERT_NE(block, nullptr);
        EXPECT_EQ((reinterpret_cast<uintptr_t>(block) + 112) % 4096, 0u);
        pages.insert(reinterpret_cast<uintptr_t>(block) / 4096);
        std::memset(block, 1, 100);
    }
    EXPECT_EQ(pages.size(), kept.size()) << "two blocks share a page";
    EXPECT_EQ(watch::pageHeapPassedOver(), 0u);
    inCall("free kept", [&] {
        for (uint8_t* block : kept) {
            release(block);
        }
    });
    EXPECT_EQ(watch::takeFault(), "");
}
