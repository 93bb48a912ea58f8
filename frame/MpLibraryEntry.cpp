// The library's exported entry points.
#include "MpFactory.h"

extern "C" MP_EXPORT int32_t MP_CALL MP_GetFactory(void** out)
{
    try {
        return getFactory().queryInterface(&mp::MP_IID_UNKNOWN, out);
    } catch (...) {
        *out = nullptr;
        return mp::MP_RESULT_FAIL;
    }
}

#if defined(_WIN32)
// Registration and clean-up run from static initialisation and the exit
// clean-up, never from here: the loader lock is held during this call.
extern "C" int MP_CALL DllMain(void* /*instance*/, unsigned long /*reason*/, void* /*reserved*/)
{
    return 1;
}
#endif
