// The identity interface that every object crossing the boundary begins with.
//
// Threads, for every interface of the library: the library is loaded (its
// static initialisation runs) on one thread before the host calls anything.
// After that any operation may come from any thread, and the library starts
// no thread and takes no lock: a host calls each module object from one
// thread at a time, while different objects may be called from different
// threads at once. The factory may be called from any thread at any time.
#pragma once

#include "MpAbi.h"

namespace mp {

// {00000000-0000-C000-0000-000000000046}
constexpr MpGuid MP_IID_UNKNOWN = {0x00000000, 0x0000, 0xC000, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

struct IMpUnknown {
    // Stores in *out the object's interface for iid with one reference added,
    // or null. The library's own objects always write *out. Callable at any
    // time while the caller holds a reference.
    virtual int32_t MP_CALL queryInterface(const MpGuid* iid, void** out) = 0;
    // Adds one reference; answers the new count (or a fixed number for objects
    // that do not count).
    virtual int32_t MP_CALL addRef() = 0;
    // Gives one reference back; the object may be gone when it returns.
    virtual int32_t MP_CALL release() = 0;

protected:
    // Not virtual: a virtual destructor would add table slots the host does not
    // know about. Objects are destroyed only through release.
    ~IMpUnknown() = default;
};

// The host sees an object as a pointer to its table pointer, nothing more.
static_assert(sizeof(IMpUnknown) == sizeof(void*), "an interface is one table pointer");

}  // namespace mp
