// The table of the library's live blocks and its quarantine of freed ones,
// shared by each platform's half that sees the allocations; each thread's
// state is in AllocationWatchThreads.cpp. Nothing here allocates through
// the watched allocator: the table lives in pages of its own, fault texts
// in a fixed buffer. The live blocks are a dense array (what a leak count or
// a sweep of the guards reads), found by address through an index of open
// addressing that also finds the quarantined ones.
#include "AllocationWatch.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <map>

#include "AllocationWatchTable.h"
#include "PageHeap.h"

namespace mphost::watch {

std::atomic<bool> allocatorsMayBeGone{false};

namespace {

struct Block {
    uintptr_t address;
    uint8_t* bytes;  // at the address
    uint64_t number;
    size_t size;      // asked for
    size_t capacity;  // [size, capacity) holds guardFill
    uint32_t call;    // made in
    uint32_t freedIn;
    Origin origin;
    bool paged;  // the page heap's: its own pages guard it
};

// The index: where each address is, in the live array or the quarantine.
struct Slot {
    uintptr_t address;  // 0: free slot
    uint32_t where;
};
constexpr uint32_t inQuarantine = 0x80000000u;
constexpr size_t indexSlots = size_t{1} << 20;  // a power of two
constexpr size_t liveLimit = indexSlots / 4;    // past it, blocks are not watched

std::atomic_flag tableLock = ATOMIC_FLAG_INIT;
Slot* slots = nullptr;  // mapped on first use
Block* live = nullptr;
size_t liveCount = 0;
std::atomic<uint64_t> numbered{1};

// A ring of freed blocks, oldest at `oldest`.
Block* quarantine = nullptr;
size_t oldest = 0;
size_t quarantined = 0;
std::atomic<size_t> quarantinedSize{0};

// The blocks made or freed since the last sweep, checked after each call.
constexpr size_t recentLimit = 256;
uintptr_t recent[recentLimit];
size_t recentCount = 0;
bool recentOverflowed = false;

// The first fault since the last take.
char faultText[900];
std::atomic<bool> faultKept{false};

// The lock of the table, held while it changes.
class Locked : public SpinLocked {
public:
    Locked() : SpinLocked(tableLock) {}
};

// Near blocks get near slots (each 16 MiB of addresses a start of its own):
// the index touches as many pages as the heap it covers, not one a block.
size_t slotOf(uintptr_t address)
{
    return static_cast<size_t>((address >> 4) + (uint64_t{address} >> 24) * 0x9E3779B97F4A7C15ull) & (indexSlots - 1);
}

// Everything below runs under the lock.

bool mapped()
{
    if (slots == nullptr) {
        slots = static_cast<Slot*>(mapPages(indexSlots * sizeof(Slot)));
        live = static_cast<Block*>(mapPages(liveLimit * sizeof(Block)));
        quarantine = static_cast<Block*>(mapPages(quarantineBlocks * sizeof(Block)));
        if (slots == nullptr || live == nullptr || quarantine == nullptr) {
            slots = nullptr;
        }
    }
    return slots != nullptr;
}

Slot* find(uintptr_t address)
{
    if (slots == nullptr || address == 0) {
        return nullptr;
    }
    for (size_t slot = slotOf(address);; slot = (slot + 1) & (indexSlots - 1)) {
        if (slots[slot].address == address) {
            return &slots[slot];
        }
        if (slots[slot].address == 0) {
            return nullptr;
        }
    }
}

void index(uintptr_t address, uint32_t where)
{
    size_t slot = slotOf(address);
    while (slots[slot].address != 0) {
        slot = (slot + 1) & (indexSlots - 1);
    }
    slots[slot] = {address, where};
}

// Linear probing, closed up behind the removed slot.
void unindex(Slot* removed)
{
    auto slot = static_cast<size_t>(removed - slots);
    slots[slot].address = 0;
    for (size_t next = (slot + 1) & (indexSlots - 1); slots[next].address != 0; next = (next + 1) & (indexSlots - 1)) {
        const size_t home = slotOf(slots[next].address);
        const bool between = slot <= next ? (home > slot && home <= next) : (home > slot || home <= next);
        if (!between) {
            slots[slot] = slots[next];
            slots[next].address = 0;
            slot = next;
        }
    }
}

void noteRecent(uintptr_t address)
{
    if (recentCount < recentLimit) {
        recent[recentCount++] = address;
    } else {
        recentOverflowed = true;
    }
}

void keepFault(const char* format, ...)
{
    if (faultKept.load()) {
        return;
    }
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(faultText, sizeof(faultText), format, arguments);
    va_end(arguments);
    faultKept.store(true);
}

// Where a fault is found: in the call running, or after it.
const char* foundIn()
{
    return current.inCall || current.libraryThread
               ? callName(current.libraryThread ? libraryThreadCall : currentCall.load())
               : "the host's own code";
}

// How many bytes past its end were written, 0 for none.
size_t overrun(const Block& block)
{
    for (size_t at = block.capacity; at > block.size; --at) {
        if (block.bytes[at - 1] != guardFill) {
            return at - block.size;
        }
    }
    return 0;
}

// The first byte written after the block was freed, or capacity.
size_t writtenAfterFree(const Block& block)
{
    if (block.paged || block.address == 0) {
        return block.capacity;  // its pages are inaccessible
    }
    for (size_t at = 0; at < block.capacity; ++at) {
        if (block.bytes[at] != freedFill) {
            return at;
        }
    }
    return block.capacity;
}

// A fault found is mended at once: it fails the check it was found in,
// not every later one.
void checkGuard(const Block& block, const char* found)
{
    const size_t past = overrun(block);
    if (past != 0) {
        keepFault("wrote %zu byte%s past the end of a %zu-byte block allocated in %s; found %s", past,
                  past == 1 ? "" : "s", block.size, callName(block.call), found);
        std::memset(block.bytes + block.size, guardFill, block.capacity - block.size);
    }
}

void checkFreed(const Block& block, const char* found)
{
    const size_t at = writtenAfterFree(block);
    if (at < block.capacity) {
        keepFault("wrote into a %zu-byte block after it was freed in %s (at offset %zu; it was allocated in %s); "
                  "found %s",
                  block.size, callName(block.freedIn), at, callName(block.call), found);
        std::memset(block.bytes, freedFill, block.capacity);
    }
}

// "after X", "when X freed it", held in a buffer of the caller's.
const char* phrase(char* into, size_t size, const char* words, const char* call)
{
    std::snprintf(into, size, "%s%s", words, call);
    return into;
}

void giveBack(const Block& block)
{
    if (block.paged) {
        paged::release(block.bytes);
    } else {
        block.origin.release(block.bytes, block.origin.context);
    }
}

// The oldest quarantined block goes back to its allocator, checked first.
void evictOldest()
{
    Block& block = quarantine[oldest];
    if (block.address == 0) {  // its address was handed out again behind the watch's back
        oldest = (oldest + 1) % quarantineBlocks;
        --quarantined;
        return;
    }
    char found[300];
    checkFreed(block, phrase(found, sizeof(found), "when it left mphost's quarantine in ", foundIn()));
    if (Slot* slot = find(block.address)) {
        unindex(slot);
    }
    quarantinedSize.fetch_sub(block.capacity);
    giveBack(block);
    oldest = (oldest + 1) % quarantineBlocks;
    --quarantined;
}

void removeLive(Slot* slot)
{
    const uint32_t at = slot->where;
    unindex(slot);
    --liveCount;
    if (at != liveCount) {
        live[at] = live[liveCount];
        find(live[at].address)->where = at;
    }
}

void enterQuarantine(Block block)
{
    block.freedIn = current.libraryThread ? libraryThreadCall : currentCall.load();
    if (block.capacity > quarantinedAtMost) {
        giveBack(block);
        return;
    }
    if (block.paged) {
        paged::retire(block.bytes, block.freedIn);
    } else {
        std::memset(block.bytes, freedFill, block.capacity);
    }
    while (quarantined > 0 &&
           (quarantined == quarantineBlocks || quarantinedSize.load() + block.capacity > quarantineBytes)) {
        evictOldest();
    }
    const size_t at = (oldest + quarantined) % quarantineBlocks;
    quarantine[at] = block;
    ++quarantined;
    quarantinedSize.fetch_add(block.capacity);
    index(block.address, inQuarantine | static_cast<uint32_t>(at));
    noteRecent(block.address);
}

// A live block that holds the address, or null.
const Block* liveHolding(uintptr_t address)
{
    for (size_t i = 0; i < liveCount; ++i) {
        if (address >= live[i].address && address - live[i].address < std::max<size_t>(live[i].capacity, 1)) {
            return &live[i];
        }
    }
    return nullptr;
}

void sweep(const char* found)
{
    for (size_t i = 0; i < liveCount; ++i) {
        checkGuard(live[i], found);
    }
    for (size_t i = 0; i < quarantined; ++i) {
        checkFreed(quarantine[(oldest + i) % quarantineBlocks], found);
    }
    recentCount = 0;
    recentOverflowed = false;
}

}  // namespace

size_t guardedCapacity(size_t size)
{
    constexpr size_t guard = 16;
    if (size > SIZE_MAX / 2) {
        return size;  // fails anyway
    }
    return (size + guard + 15) & ~size_t{15};
}

namespace {

// Fills and guards a block and enters it in the table; false when the
// table is full and it is not watched. A block of the page heap is named
// there too, for the crash handler.
bool enter(void* block, size_t size, size_t capacity, Fill fill, const Origin& origin, bool paged)
{
    if (fill == Fill::Fresh) {
        std::memset(block, freshFill, size);
    } else if (fill == Fill::Zero) {
        std::memset(block, 0, size);
    }
    std::memset(static_cast<uint8_t*>(block) + size, guardFill, capacity - size);
    const Locked locked;
    if (!mapped() || liveCount >= liveLimit) {
        return false;  // more than the table holds: the rest is not watched
    }
    const auto address = reinterpret_cast<uintptr_t>(block);
    if (Slot* stale = find(address)) {
        // The allocator handed out an address the table still holds: freed
        // behind the watch's back (a free found by GetProcAddress).
        if ((stale->where & inQuarantine) == 0) {
            removeLive(stale);
        } else {
            Block& gone = quarantine[stale->where & ~inQuarantine];
            quarantinedSize.fetch_sub(gone.capacity);
            gone.address = 0;
            unindex(stale);
        }
    }
    const uint32_t call = current.libraryThread ? libraryThreadCall : currentCall.load();
    live[liveCount] = {address, static_cast<uint8_t*>(block), numbered.fetch_add(1), size, capacity, call, 0, origin,
                       paged};
    index(address, static_cast<uint32_t>(liveCount));
    ++liveCount;
    noteRecent(address);
    if (paged) {
        paged::name(block, call);
    }
    return true;
}

}  // namespace

void* tracked(void* block, size_t size, size_t capacity, Fill fill, const Origin& origin)
{
    if (block != nullptr) {
        enter(block, size, capacity, fill, origin, false);
    }
    return block;
}

void* pagedBlock(size_t size, size_t alignment, Fill fill)
{
    if (!paged::on()) {
        return nullptr;
    }
    size_t capacity = 0;
    void* block = paged::allocate(size, alignment, capacity);
    if (block == nullptr) {
        return nullptr;
    }
    if (!enter(block, size, capacity, fill == Fill::Zero ? Fill::Zero : Fill::Fresh, {nullptr, nullptr}, true)) {
        paged::release(block);  // the table is full: not the page heap's to keep
        return nullptr;
    }
    return block;
}

// In a process that does not watch, no block is the library's, and
// mphost's own frees pay for no lock.
Disposal dispose(void* pointer)
{
    if (!watching()) {
        return Disposal::Forward;
    }
    const auto address = reinterpret_cast<uintptr_t>(pointer);
    const Locked locked;
    Slot* slot = find(address);
    if (slot != nullptr && (slot->where & inQuarantine) == 0) {
        const Block block = live[slot->where];
        removeLive(slot);
        char found[300];
        checkGuard(block, phrase(found, sizeof(found), "when it was freed in ", foundIn()));
        enterQuarantine(block);
        return Disposal::Kept;
    }
    if (slot != nullptr) {
        const Block& block = quarantine[slot->where & ~inQuarantine];
        keepFault("freed a %zu-byte block twice: it was allocated in %s and freed in %s; freed again in %s", block.size,
                  callName(block.call), callName(block.freedIn), foundIn());
        return Disposal::Refused;
    }
    if (!tracking() || liveCount == 0) {
        return Disposal::Forward;
    }
    if (const Block* inside = liveHolding(address)) {
        keepFault("freed a pointer %zu bytes into a %zu-byte block allocated in %s, in %s; the allocator was not "
                  "given it",
                  static_cast<size_t>(address - inside->address), inside->size, callName(inside->call), foundIn());
        return Disposal::Refused;
    }
    return Disposal::Forward;
}

bool held(const void* block, Held& what)
{
    if (!watching()) {
        return false;
    }
    const Locked locked;
    const Slot* slot = find(reinterpret_cast<uintptr_t>(block));
    if (slot == nullptr || (slot->where & inQuarantine) != 0) {
        return false;
    }
    const Block& found = live[slot->where];
    what = {found.size, found.capacity, found.origin};
    return true;
}

void resize(void* block, size_t size)
{
    const Locked locked;
    const Slot* slot = find(reinterpret_cast<uintptr_t>(block));
    if (slot == nullptr || (slot->where & inQuarantine) != 0 || size > live[slot->where].capacity) {
        return;
    }
    Block& found = live[slot->where];
    auto* bytes = static_cast<uint8_t*>(block);
    if (size > found.size) {
        std::memset(bytes + found.size, freshFill, size - found.size);
    }
    std::memset(bytes + size, guardFill, found.capacity - size);
    found.size = size;
}

void forget(const Origin& origin, bool checked)
{
    const Locked locked;
    if (slots == nullptr) {
        return;
    }
    const auto made = [&origin](const Block& block) {
        return !block.paged && block.origin.release == origin.release && block.origin.context == origin.context;
    };
    char found[300];
    phrase(found, sizeof(found), "when its heap was destroyed in ", foundIn());
    for (size_t i = liveCount; i-- > 0;) {
        if (made(live[i])) {
            if (checked) {
                checkGuard(live[i], found);
            }
            removeLive(find(live[i].address));
        }
    }
    // Quarantined blocks of the allocator are checked and dropped: the
    // ring is rebuilt without them.
    size_t kept = 0;
    for (size_t i = 0; i < quarantined; ++i) {
        Block& block = quarantine[(oldest + i) % quarantineBlocks];
        if (Slot* slot = find(block.address)) {
            unindex(slot);
        }
        if (block.address == 0) {
            continue;
        }
        if (made(block)) {
            if (checked) {
                checkFreed(block, found);
            }
            quarantinedSize.fetch_sub(block.capacity);
            continue;
        }
        const size_t at = (oldest + kept) % quarantineBlocks;
        quarantine[at] = block;
        index(block.address, inQuarantine | static_cast<uint32_t>(at));
        ++kept;
    }
    quarantined = kept;
}

size_t quarantinedBytes()
{
    return quarantinedSize.load();
}

void checkpoint(const std::string& where)
{
    if (!watching()) {
        return;
    }
    const std::string found = "at the end of " + where;
    const Locked locked;
    if (mapped()) {
        sweep(found.c_str());
    }
}

void releaseQuarantine()
{
    const Locked locked;
    if (slots == nullptr) {
        return;
    }
    sweep("when the library was about to be unloaded");
    while (quarantined > 0) {
        evictOldest();
    }
    allocatorsMayBeGone.store(true);
}

std::string takeFault()
{
    if (!faultKept.load()) {
        return "";
    }
    std::string fault = faultText;
    faultKept.store(false);
    return fault;
}

void endLibraryCall()
{
    current.inCall = false;
    if (!watching()) {
        return;
    }
    // The blocks the call made or freed.
    char found[300];
    phrase(found, sizeof(found), "after ", callName(currentCall.load()));
    const Locked locked;
    if (slots == nullptr) {
        return;
    }
    if (recentOverflowed) {
        sweep(found);
        return;
    }
    for (size_t i = 0; i < recentCount; ++i) {
        const Slot* slot = find(recent[i]);
        if (slot == nullptr) {
            continue;
        }
        if ((slot->where & inQuarantine) != 0) {
            checkFreed(quarantine[slot->where & ~inQuarantine], found);
        } else {
            checkGuard(live[slot->where], found);
        }
    }
    recentCount = 0;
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
        for (size_t i = 0; live != nullptr && i < liveCount; ++i) {
            const Block& block = live[i];
            if (block.number >= first && block.number < end) {
                KeptBlocks& kept = byCall[block.call];
                ++kept.blocks;
                kept.bytes += block.size;
            }
        }
    }
    std::vector<KeptBlocks> kept;
    for (auto& [call, blocks] : byCall) {
        blocks.call = callName(call);
        kept.push_back(blocks);
    }
    std::sort(kept.begin(), kept.end(), [](const KeptBlocks& a, const KeptBlocks& b) { return a.blocks > b.blocks; });
    return kept;
}

}  // namespace mphost::watch
