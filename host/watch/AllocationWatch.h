// What a library allocates, watched without a sanitizer build of it: the
// C allocator is interposed in mphost's own executable (natively), so that
// every block the library or its shared C++ runtime makes is seen, and every
// free of it wherever it happens. Blocks count as the library's when they
// are made while a call into the library runs on the calling thread (not in
// the host's own callbacks), or on a thread the library started.
//
// On Windows the import tables of the library, and of the DLLs it brings
// that are neither Windows' own nor a C runtime, are pointed at the watch
// instead: malloc, calloc, realloc, free and the aligned pair of each C
// runtime it imports (msvcrt, the universal C runtime directly or through
// its API sets, the older msvcr*), and HeapAlloc, HeapReAlloc and HeapFree.
// A library can hide its blocks: its own allocator on pages it maps itself,
// direct system calls, or a function it finds with GetProcAddress. Under
// the sanitizers, which interpose the allocator themselves, nothing is
// watched (available() says so).
//
// The library's blocks are filled, guarded and quarantined when freed
// (AllocationWatchTable.h says how); what it does wrong with them is kept
// as a fault, in words, with the block and the calls. mphost's own blocks
// are never touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mphost::watch {

// Whether allocations are watched in this build.
bool available();

// Starts watching, in a process of mphost's that checks a library, where
// one thread calls the library; other processes (the tests, the
// benchmarks, which call it from many threads) never pay for it.
void arm();
// Whether this process watches: available and armed.
bool watching();

#if defined(_WIN32)
// The library's C runtime is about to end the process (abort, exit, _exit,
// quick_exit, terminate, a pure virtual call, an invalid-parameter report):
// the observer is told instead, in words ("the library called abort()
// (universal C runtime)") with the exit code the runtime would end with,
// and ends the process itself. Set once, by the child that checks a
// library; without it the runtime's own function runs.
void setRuntimeEndObserver(void (*observer)(const char* what, int exitCode));
#endif

// A library just loaded: on Windows its import tables, and those of the
// DLLs it brings that are not part of Windows, are pointed at the watch.
void watchLibrary(void* module);
// The library was unloaded: on Windows the blocks of a C runtime that left
// with it (and its heap) leave the table.
void libraryUnloaded();
// Why not, for a check that is skipped.
const char* unavailableReason();

// A call into the library begins and ends on this thread; `call` names it
// for the blocks it makes. Calls do not nest.
void beginLibraryCall(const std::string& call);
// Names a call before calls of that name begin on several threads at once
// (beginLibraryCall then only reads its names).
void registerCall(const std::string& call);
void endLibraryCall();

// The host's own code, run inside a library call (a callback): what it
// allocates is the host's.
class HostCode {
public:
    HostCode();
    ~HostCode();
    HostCode(const HostCode&) = delete;
    HostCode& operator=(const HostCode&) = delete;

private:
    [[maybe_unused]] bool was;  // what the thread was doing before
};

// The number of the next block the library makes: blocks are numbered in
// the order they are made.
uint64_t nextBlock();

// The library's blocks numbered from `first` up to (not including) `end`
// that are still allocated, grouped by the call that made them, the
// largest group first.
// The call blocks made on the library's own threads are given.
constexpr const char* libraryThreadName = "a thread the library started";

struct KeptBlocks {
    std::string call;
    size_t blocks = 0;
    size_t bytes = 0;
};
std::vector<KeptBlocks> keptSince(uint64_t first, uint64_t end);

// "kept 2 blocks (48 bytes)" of the library's blocks numbered from `first`
// up to `end`, made on the calling thread, that are still allocated, or ""
// when none is.
std::string keptText(uint64_t first, uint64_t end);

// The first heap fault since the last take, in words ("wrote 2 bytes past
// the end of a 24-byte block allocated in ...; found after ..."), or "".
std::string takeFault();
// The end of a check, or of a script: every live and quarantined block is
// checked; `where` names the calls ("the calls of module.storm").
void checkpoint(const std::string& where);
// The library is about to be unloaded: the quarantine goes back to the
// allocators while they are still there.
void releaseQuarantine();
// What the quarantine holds back from the allocators.
size_t quarantinedBytes();

// The page heap (PageHeap.h): on for the library's blocks made from now.
void usePageHeap(bool on);
// The blocks guarded by bytes only since it was turned on, past its bound.
uint64_t pageHeapPassedOver();
// What a fault at `address` did to a block of the page heap ("read at
// offset 696 of a 712-byte block freed in release() of a"), or null when
// the address is none of its. Allocates nothing, waits on no lock: for
// crash handlers.
const char* pagedFault(uintptr_t address, bool write);

// "1st", "2nd", "3rd", "4th", ...
std::string ordinal(uint64_t n);

// Makes the library's `count`th allocation from now on the calling thread
// fail (malloc answers null), once; 0 turns it off. Both start the count
// of the library's allocations on the calling thread anew.
void failAllocation(uint64_t count);
uint64_t allocationsOnCallingThread();
// Whether the allocation last set to fail has failed.
bool allocationFailed();

// The calls that started the library's threads still running, one for
// each thread.
std::vector<std::string> libraryThreadsRunning();

}  // namespace mphost::watch
