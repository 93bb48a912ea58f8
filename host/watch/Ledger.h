// The ledger: what a library takes from the system besides memory, and has
// not given back. It is one table of resource kinds (resourceKinds), each
// row the words its messages use and the fix; each platform's half hooks
// the functions that acquire and give back a kind, as the allocation watch
// hooks the allocator (natively they are interposed in mphost's
// executable; on Windows the library's import slots for them are pointed
// here, in the same walk as the allocator's), and tells the ledger.
//
// An entry is a kind and a key: the object's handle, or for a count that
// each acquisition raises and each release lowers (an initialisation per
// thread, a period asked for) the thread or the value, so that a release
// gives back the latest entry of its kind with its key. Entries are made
// only while the library's allocations would be tracked (in a call into the
// library, or on a thread it started), and name the call.
//
// What stays apart: the blocks of memory (AllocationWatch.h), which are
// guarded and filled besides; the handles and threads the system counts
// (ProcessCounts.h), which see what no hook does; and the settings of the
// process (ProcessState.h), which are read and put back, not acquired.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace mphost::watch {

struct ResourceKind {
    const char* one;   // "thread-local slot"
    const char* many;  // "thread-local slots"
    // Why one still held once the library is gone matters, after "its ".
    const char* harm;
    const char* fix;  // what the library does instead
};

enum Kind : size_t {
    ThreadSlot,
    kindCount,
};

extern const ResourceKind resourceKinds[kindCount];

// `function` (a literal) acquired `key` of `kind`; `code` is the library's
// function the object calls back later (a slot's destructor), or null.
void acquired(Kind kind, uint64_t key, const char* function, const void* code = nullptr);
// `key` of `kind` was given back: the latest entry with that key leaves.
void released(Kind kind, uint64_t key);

// Whether the functions of the kinds are hooked in this build.
bool ledgerAvailable();

// The entries still held, in words, grouped by kind and by the function
// and call that acquired them: "holds 50 thread-local slots (made by
// pthread_key_create in createModuleInstance('My OLK TxMemory', kind 1),
// 50 times; a destructor in the library): ...", or "" for none.
std::string heldText();

}  // namespace mphost::watch
