// The library's exported entry points.
#include <cstdlib>
#include <exception>

#include "MpFactory.h"

#if defined(MP_STATIC_GNU_RUNTIME)
// No exception leaves the library, so terminate never has one to describe.
// The GNU runtime's default handler would print its type, demangled: this
// definition takes the place of that handler, which keeps it and the
// demangler out of the library.
namespace __gnu_cxx {
void __verbose_terminate_handler()
{
    std::abort();
}
}  // namespace __gnu_cxx
#endif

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
