// The interface of every GUI module object.
#pragma once

#include "IMpUnknown.h"

namespace mp {

// {CACB3203-4A57-4209-9E00-0C4B950457F6}
constexpr MpGuid MP_IID_USER_INTERFACE = {0xCACB3203, 0x4A57, 0x4209, {0x9E, 0x00, 0x0C, 0x4B, 0x95, 0x04, 0x57, 0xF6}};

// Every operation may be called by the host holding a reference, from any
// thread, one call at a time per object; other objects may be called on
// other threads meanwhile. Nothing may be called after the last release.
struct IMpUserInterface : IMpUnknown {
    // Does nothing; answers MP_RESULT_OK.
    virtual int32_t MP_CALL uiOperationA() = 0;
    // Hands the pin under pinId its raw value: size bytes at data, owned by
    // the host and read only during the call. Stores it and runs nothing.
    // Answers MP_RESULT_FAIL for a number with no pin, a negative size, a null
    // data with a positive size, or when the value could not be taken (the
    // pin then keeps its previous value).
    virtual int32_t MP_CALL deliverPinValue(int32_t pinId, int32_t voice, int32_t size, const void* data) = 0;
    // Runs the module's reaction to the pin under pinId; changed values are
    // sent to the host's transmitPin before this returns. Answers
    // MP_RESULT_FAIL for a number with no pin, or when the reaction failed
    // part way (its earlier writes stay, the later ones did not run).
    virtual int32_t MP_CALL announcePinUpdate(int32_t pinId, int32_t voice) = 0;
    // uiOperationB to uiOperationD ignore their arguments, change nothing and
    // answer MP_RESULT_OK.
    virtual int32_t MP_CALL uiOperationB(int32_t a, int32_t b, int32_t c) = 0;
    virtual int32_t MP_CALL uiOperationC() = 0;
    virtual int32_t MP_CALL uiOperationD(int32_t a) = 0;

protected:
    ~IMpUserInterface() = default;
};

static_assert(sizeof(IMpUserInterface) == sizeof(void*), "an interface is one table pointer");

}  // namespace mp
