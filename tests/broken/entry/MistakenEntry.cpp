// A library whose entry is exported under a name a host does not look up:
// with MP_ENTRY_MANGLED as a C++ function (no extern "C"), with
// MP_ENTRY_DECORATED as the __stdcall function MinGW exports without a .def
// file; either way nothing else is wrong with it.
#include <cstdint>

#include "interfaces/MpAbi.h"

#if defined(_WIN32)
#define MP_ENTRY_EXPORTED __declspec(dllexport)
#else
// Protected, as a library that keeps its own calls to it inside says: still
// exported.
#define MP_ENTRY_EXPORTED __attribute__((visibility("protected")))
#endif

#if defined(MP_ENTRY_MANGLED)
MP_ENTRY_EXPORTED int32_t MP_CALL MP_GetFactory(void** out)
#else
extern "C" MP_ENTRY_EXPORTED int32_t MP_CALL MP_GetFactory(void** out)
#endif
{
    *out = nullptr;
    return -1;
}
