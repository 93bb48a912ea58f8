// The interface a host offers its GUI modules for sending pin values back.
#pragma once

#include "IMpUnknown.h"

namespace mp {

// {174F9DDC-1850-40DB-BAF0-E0B41D079645}
constexpr MpGuid MP_IID_PIN_HOST = {0x174F9DDC, 0x1850, 0x40DB, {0xBA, 0xF0, 0xE0, 0xB4, 0x1D, 0x07, 0x96, 0x45}};

// A module asks the host for this interface once, while it is created, and
// keeps the pointer for its whole life without a reference: by design it
// never calls addRef or release on it, so the host must keep it valid until
// the last module created with it is released.
struct IMpPinHost : IMpUnknown {
    // Takes a pin's new value: size raw bytes at data (owned by the module and
    // changed by its later writes, so the host copies what it keeps before
    // returning). Called only from inside the host's own announcePinUpdate,
    // on the same thread; voice is always 0. The answer is not looked at.
    virtual int32_t MP_CALL transmitPin(int32_t pinId, int32_t size, const void* data, int32_t voice) = 0;

protected:
    ~IMpPinHost() = default;
};

static_assert(sizeof(IMpPinHost) == sizeof(void*), "an interface is one table pointer");

}  // namespace mp
