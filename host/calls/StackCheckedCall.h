// Calls an operation of an interface the way a host built with Microsoft's
// compiler does on 32-bit Windows (the object and the arguments as 32-bit
// words pushed right to left, the callee cleaning the stack, from a stack
// aligned 4 mod 16), and tells whether the operation took its arguments off
// the stack as __stdcall requires. A library whose operation lost the
// convention leaves the stack pointer elsewhere: hosts then crash later, far
// from the cause.
#pragma once

#include <cstdint>
#include <vector>

namespace mphost {

// Whether this build can check the calling convention (32-bit Windows).
bool stackCheckedCallsAvailable();

struct StackCheckedResult {
    int32_t answer = 0;
    int32_t stackShift = 0;  // bytes the stack pointer moved across the call; 0 for __stdcall
};

// Calls slot `slot` of object's table with the object and `arguments`.
StackCheckedResult callThroughTable(const void* object, int slot, const std::vector<uint32_t>& arguments);

}  // namespace mphost
