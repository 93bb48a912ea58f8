// The page heap of the allocation watch, as the operating system's verifier
// keeps one: while it is on, each block the library makes ends where its
// pages end, with an inaccessible page after it, and a freed block's pages
// are inaccessible while it is quarantined. A read or write past a block's
// end or after its free then faults at the instruction that makes it, and
// the crash handler names the block.
//
// Its pages are committed in one reserved arena (natively 512 MiB, 128 MiB
// in 32 bits); it holds at most maxBlocks blocks, live and quarantined
// (natively the kernel's limit of mappings allows about 32,000). Past
// either bound a block is guarded by bytes only, as without it, and
// passedOver() counts it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mphost::watch::paged {

constexpr size_t maxBlocks = 16384;

void turn(bool on);
bool on();

// A block of `size` bytes aligned to `alignment`, ending where its pages
// end (`capacity` bytes to there), or null past a bound.
void* allocate(size_t size, size_t alignment, size_t& capacity);
// The call that made the block, for the crash handler's words.
void name(void* block, uint32_t call);
// Freed in `call`: its pages are made inaccessible.
void retire(void* block, uint32_t call);
// Out of quarantine: its pages are the page heap's to hand out again.
void release(void* block);

// The blocks guarded by bytes only since the page heap was turned on.
uint64_t passedOver();

}  // namespace mphost::watch::paged
