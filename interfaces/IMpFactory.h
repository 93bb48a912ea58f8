// The factory the library hands out from MP_GetFactory.
#pragma once

#include "IMpUnknown.h"

namespace mp {

// {9A7904B7-7F7F-4D61-B558-C1A6695BB638}
constexpr MpGuid MP_IID_FACTORY = {0x9A7904B7, 0x7F7F, 0x4D61, {0xB5, 0x58, 0xC1, 0xA6, 0x69, 0x5B, 0xB6, 0x38}};

// Object kinds accepted by createModuleInstance.
constexpr int32_t MP_KIND_OTHER = 0;
constexpr int32_t MP_KIND_GUI = 1;

// One process-wide object that lives until the library is unloaded. Its
// addRef and release do not count (they answer 16 and 1); every operation may
// be called from any thread, also at the same time, since the factory only
// reads its table after loading.
struct IMpFactory : IMpUnknown {
    // Creates the module registered under uniqueId (zero-terminated UTF-16,
    // owned by the caller, read during the call) for the given kind. host is
    // the host's identity, handed to the module, which keeps its pin-host
    // interface without taking a reference: the host must outlive every
    // module created with it. *out is set to null first; on
    // MP_RESULT_OK it holds the new object with one reference, which the
    // caller owns. Answers MP_RESULT_UNSUPPORTED for an unknown id or kind and
    // MP_RESULT_FAIL when the module could not be built.
    virtual int32_t MP_CALL createModuleInstance(const MpChar* uniqueId, int32_t kind, IMpUnknown* host,
                                                 void** out) = 0;
    // Stores the version (30000) in *version and writes the zero-terminated
    // build text into buffer, at most capacity units including the terminator
    // (a longer text is cut short). With a null buffer or a capacity of 0 or
    // less, nothing is written into the buffer; the version is still stored
    // when version is not null, and the answer is MP_RESULT_OK. A null version
    // is skipped.
    virtual int32_t MP_CALL getBuildInformation(int32_t* version, int32_t capacity, MpChar* buffer) = 0;

protected:
    ~IMpFactory() = default;
};

static_assert(sizeof(IMpFactory) == sizeof(void*), "an interface is one table pointer");

// The type of the library's entry, for hosts. On Windows a host finds it with
// GetProcAddress under its undecorated name, "MP_GetFactory", which is the
// name the DLL exports (Microsoft's compiler would decorate the declaration
// below as _MP_GetFactory@4).
using MpGetFactoryFunction = int32_t(MP_CALL*)(void** out);

}  // namespace mp

// The library's single entry: stores the factory's identity in *out (the
// same object on every call, which needs no release) and answers MP_RESULT_OK.
extern "C" MP_EXPORT int32_t MP_CALL MP_GetFactory(void** out);
