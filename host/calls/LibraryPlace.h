// Where the library loaded last lies in memory, kept from its load until
// the next: a crash at an address there after the unload is code of the
// library that ran when it was gone (a thread-local destructor, a callback
// or a thread it left). Read by the crash handlers, without a lock.
#pragma once

#include <cstdint>

namespace mphost {

// The library at `handle` (an HMODULE, or dlopen's handle) was loaded.
void libraryPlaced(void* handle);
// It was unloaded: its place is kept, marked as gone.
void libraryLeftItsPlace();

enum class PlaceOf { Elsewhere, Library, UnloadedLibrary };
// Whether `address` lies in the library, loaded or gone.
PlaceOf placeOf(uintptr_t address);
// Where `address`, in the library loaded last (or gone since), lies in its
// file: the same place on every run; -1 outside it or outside what its file
// holds. Safe in a crash handler.
int64_t fileOffsetOf(uintptr_t address);

}  // namespace mphost
