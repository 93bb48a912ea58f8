#include "PageHeap.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "AllocationWatch.h"
#include "AllocationWatchTable.h"

namespace mphost::watch::paged {

namespace {

constexpr size_t pageBytes = 4096;
constexpr size_t arenaBytes = sizeof(void*) == 8 ? size_t{512} << 20 : size_t{128} << 20;
constexpr size_t arenaPages = arenaBytes / pageBytes;
// Runs of up to this many pages (the last one inaccessible) are handed out
// again once given back; longer ones are not reused.
constexpr uint32_t reusedRunPages = 17;

enum State : uint8_t { Unused, Live, Freed, Spare };

// A run of pages and the block at its end. Read by the crash handler
// without the lock: a fault may come while another thread holds it.
struct Record {
    uintptr_t block;
    uint8_t* start;  // at block
    size_t size;
    uint32_t firstPage;
    uint32_t pages;  // with the inaccessible one
    uint32_t call;
    uint32_t freedIn;
    uint32_t nextSpare;  // record number + 1, in a list of spare runs
    std::atomic<uint8_t> state;
};

std::atomic_flag lock = ATOMIC_FLAG_INIT;
std::atomic<bool> isOn{false};
uint8_t* arena = nullptr;
bool arenaFailed = false;
uint32_t* pageOwner = nullptr;  // record number + 1, 0 for none
Record* records = nullptr;
uint32_t recordsUsed = 0;
uint32_t spareRecords = 0;               // records without a run, number + 1
uint32_t spareRuns[reusedRunPages + 1];  // by the pages of the run, number + 1
uint32_t nextPage = 0;
std::atomic<uint64_t> passed{0};

// The lock of the page heap, held while it changes.
class Locked : public SpinLocked {
public:
    Locked() : SpinLocked(lock) {}
};

bool ready()
{
    if (arena == nullptr && !arenaFailed) {
        arena = static_cast<uint8_t*>(reservePages(arenaBytes));
        pageOwner = static_cast<uint32_t*>(mapPages(arenaPages * sizeof(uint32_t)));
        records = static_cast<Record*>(mapPages(maxBlocks * sizeof(Record)));
        arenaFailed = arena == nullptr || pageOwner == nullptr || records == nullptr;
    }
    return !arenaFailed;
}

// The record whose run holds the address, or null.
Record* owning(uintptr_t address)
{
    const auto start = reinterpret_cast<uintptr_t>(arena);
    if (arena == nullptr || address < start || address - start >= arenaBytes) {
        return nullptr;
    }
    const uint32_t owner = pageOwner[(address - start) / pageBytes];
    return owner == 0 ? nullptr : &records[owner - 1];
}

uint32_t numberOf(const Record& record)
{
    return static_cast<uint32_t>(&record - records);
}

void own(const Record& record, uint32_t owner)
{
    std::fill(pageOwner + record.firstPage, pageOwner + record.firstPage + record.pages, owner);
}

// A run of `pages` pages: a spare one, or new from the arena.
Record* takeRun(uint32_t pages)
{
    if (pages <= reusedRunPages && spareRuns[pages] != 0) {
        Record* record = &records[spareRuns[pages] - 1];
        spareRuns[pages] = record->nextSpare;
        return record;
    }
    if (nextPage + pages > arenaPages) {
        return nullptr;
    }
    Record* record = nullptr;
    if (spareRecords != 0) {
        record = &records[spareRecords - 1];
        spareRecords = record->nextSpare;
    } else if (recordsUsed < maxBlocks) {
        record = &records[recordsUsed++];
    } else {
        return nullptr;
    }
    record->firstPage = nextPage;
    record->pages = pages;
    nextPage += pages;
    own(*record, numberOf(*record) + 1);
    return record;
}

uint8_t* pageAt(uint32_t page)
{
    return arena + size_t{page} * pageBytes;
}

}  // namespace

void turn(bool on)
{
    isOn.store(on);
    if (on) {
        passed.store(0);
    }
}

bool on()
{
    return isOn.load(std::memory_order_relaxed);
}

void* allocate(size_t size, size_t alignment, size_t& capacity)
{
    const size_t align = std::max<size_t>(alignment, 16);
    if (align > pageBytes || size > arenaBytes / 4) {
        passed.fetch_add(1);
        return nullptr;
    }
    const size_t dataPages =
        std::max<size_t>((size + align - 1) / align * align + pageBytes - 1, pageBytes) / pageBytes;
    const Locked locked;
    Record* record = ready() ? takeRun(static_cast<uint32_t>(dataPages + 1)) : nullptr;
    if (record == nullptr) {
        passed.fetch_add(1);
        return nullptr;
    }
    uint8_t* start = pageAt(record->firstPage);
    if (!openPages(start, dataPages * pageBytes)) {
        record->nextSpare = spareRuns[record->pages];
        spareRuns[record->pages] = numberOf(*record) + 1;
        passed.fetch_add(1);
        return nullptr;
    }
    // The page size is a multiple of the alignment: a block ending where the
    // pages end, rounded down to it, is aligned.
    capacity = (size + align - 1) / align * align;
    record->start = start + dataPages * pageBytes - capacity;
    record->block = reinterpret_cast<uintptr_t>(record->start);
    record->size = size;
    record->call = 0;
    record->freedIn = 0;
    record->state.store(Live);
    return record->start;
}

void name(void* block, uint32_t call)
{
    const Locked locked;
    if (Record* record = owning(reinterpret_cast<uintptr_t>(block))) {
        record->call = call;
    }
}

void retire(void* block, uint32_t call)
{
    const Locked locked;
    if (Record* record = owning(reinterpret_cast<uintptr_t>(block))) {
        record->freedIn = call;
        record->state.store(Freed);
        closePages(pageAt(record->firstPage), size_t{record->pages - 1} * pageBytes);
    }
}

void release(void* block)
{
    const Locked locked;
    Record* record = owning(reinterpret_cast<uintptr_t>(block));
    if (record == nullptr) {
        return;
    }
    if (record->state.load() == Live) {
        closePages(pageAt(record->firstPage), size_t{record->pages - 1} * pageBytes);
    }
    if (record->pages <= reusedRunPages) {
        record->state.store(Spare);
        record->nextSpare = spareRuns[record->pages];
        spareRuns[record->pages] = numberOf(*record) + 1;
        return;
    }
    record->state.store(Unused);
    own(*record, 0);
    record->nextSpare = spareRecords;
    spareRecords = numberOf(*record) + 1;
}

uint64_t passedOver()
{
    return passed.load();
}

}  // namespace mphost::watch::paged

namespace mphost::watch {

const char* pagedFault(uintptr_t address, bool write)
{
    const paged::Record* record = paged::owning(address);
    if (record == nullptr) {
        return nullptr;
    }
    static char text[600];
    const char* access = write ? "wrote" : "read";
    const uint8_t state = record->state.load();
    if (state == paged::Live && address < record->block) {
        std::snprintf(text, sizeof(text), "%s %zu bytes before a %zu-byte block allocated in %s", access,
                      static_cast<size_t>(record->block - address), record->size, callName(record->call));
    } else if (state == paged::Live) {
        std::snprintf(text, sizeof(text), "%s at offset %zu of a %zu-byte block, past its end; it was allocated in %s",
                      access, static_cast<size_t>(address - record->block), record->size, callName(record->call));
    } else if (state == paged::Freed) {
        std::snprintf(text, sizeof(text), "%s at offset %lld of a %zu-byte block freed in %s", access,
                      static_cast<long long>(address) - static_cast<long long>(record->block), record->size,
                      callName(record->freedIn));
    } else {
        std::snprintf(text, sizeof(text), "%s memory of a block freed earlier", access);
    }
    return text;
}

}  // namespace mphost::watch

namespace mphost::watch {

void usePageHeap(bool on)
{
    paged::turn(on);
}

uint64_t pageHeapPassedOver()
{
    return paged::passedOver();
}

}  // namespace mphost::watch
