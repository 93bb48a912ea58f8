// MP_CALLER_ADDRESS() is the address the current function returns to: in a
// hook, a place in the code that called it.
#pragma once

#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#define MP_CALLER_ADDRESS() _ReturnAddress()
#else
#define MP_CALLER_ADDRESS() __builtin_return_address(0)
#endif
