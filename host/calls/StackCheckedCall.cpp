#include "StackCheckedCall.h"

#include <stdexcept>

namespace mphost {

#if defined(_WIN32) && defined(__i386__)

extern "C" int32_t __cdecl mphostCallWithStackCheck(const void* function, const uint32_t* words, uint32_t count,
                                                    int32_t* shift);

// Pushes words[count-1] ... words[0] onto a stack aligned 4 mod 16, passes
// words[0] in ECX too (so that an operation that became thiscall still
// runs), calls, and stores how far ESP moved from where it stood before the
// pushes.
asm(R"(
    .text
    .globl _mphostCallWithStackCheck
_mphostCallWithStackCheck:
    pushl %ebp
    movl %esp, %ebp
    pushl %ebx
    pushl %esi
    pushl %edi
    movl 12(%ebp), %esi
    movl 16(%ebp), %ecx
    leal 0(,%ecx,4), %edx
    movl %esp, %eax
    subl %edx, %eax
    subl $16, %eax
    andl $-16, %eax
    addl $4, %eax
    leal (%eax,%edx), %esp
    movl %esp, %ebx
1:  testl %ecx, %ecx
    jz 2f
    decl %ecx
    pushl (%esi,%ecx,4)
    jmp 1b
2:  movl (%esi), %ecx
    movl 8(%ebp), %eax
    call *%eax
    movl %esp, %ecx
    subl %ebx, %ecx
    movl 20(%ebp), %edx
    movl %ecx, (%edx)
    leal -12(%ebp), %esp
    popl %edi
    popl %esi
    popl %ebx
    popl %ebp
    ret
)");

bool stackCheckedCallsAvailable()
{
    return true;
}

StackCheckedResult callThroughTable(const void* object, int slot, const std::vector<uint32_t>& arguments)
{
    std::vector<uint32_t> words = {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(object))};
    words.insert(words.end(), arguments.begin(), arguments.end());
    const void* const* table = *static_cast<const void* const* const*>(object);
    StackCheckedResult result;
    result.answer =
        mphostCallWithStackCheck(table[slot], words.data(), static_cast<uint32_t>(words.size()), &result.stackShift);
    return result;
}

#else

bool stackCheckedCallsAvailable()
{
    return false;
}

StackCheckedResult callThroughTable(const void*, int, const std::vector<uint32_t>&)
{
    throw std::logic_error("stack-checked calls exist on 32-bit Windows only");
}

#endif

}  // namespace mphost
