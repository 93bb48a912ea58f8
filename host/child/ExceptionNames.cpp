/*
 * Turns Windows exception codes into crash messages and the decorated names of C++ types into
 * readable ones. A code is looked up in static tables, the fail-fast table first when the
 * fail-fast code is known, and the words found are formatted into a buffer the caller owns. The
 * variant that returns a string goes through the same formatting, so both give the same text.
 * Rewriting type names is separate and uses neither table. Nothing here keeps state between calls.
 */
#include "ExceptionNames.h"

#include <cstdio>
#include <vector>

namespace mphost {

namespace {

// A row of either table. The code is a full exception code in one and a small fail-fast number in
// the other, so a value must be looked up in the table of its own kind. The words are string
// literals, so a pointer to them stays valid after the lookup.
struct Words {
    uint32_t code;
    const char* words;
};

// The codes a user meets when a library ends its process, each with what
// usually causes it.
constexpr Words exceptionTable[] = {
    {0xC0000005, "an access violation"},
    {0xC00000FD, "a stack overflow"},
    {0xC0000094, "an integer division by zero"},
    {0xC0000095, "an integer overflow trapped"},
    {0xC000001D, "an illegal instruction"},
    {0xC0000096, "a privileged instruction"},
    {0xC0000006, "an in-page error (a file the code was mapped from went away)"},
    {0xC000008C, "array bounds exceeded"},
    {0xC0000409,
     "the library's stack-cookie check failed (/GS): it overran a buffer on its own stack, or called __fastfail"},
    {0xC0000374,
     "the heap is corrupt: the library wrote outside a block, freed one twice, or freed one it did not allocate"},
    {0xC000000D,
     "the C runtime's handler for an invalid parameter ended the process: the library passed a C runtime function "
     "a null pointer, a bad handle or a buffer too small"},
    {0xC0000417,
     "the C runtime's handler for an invalid parameter ended the process: the library passed a C runtime function "
     "a null pointer, a bad handle or a buffer too small"},
    {0xE06D7363, "a C++ exception of Microsoft's runtime was not caught"},
    {0x80000003, "the library hit a breakpoint (__debugbreak, DebugBreak, or an assert of a debug build)"},
    {0xC0000420, "an assertion of the library failed (__assert)"},
    {0xC0000602, "the library failed fast (RaiseFailFastException)"},
    {0x40000015, "the library ended the process with FatalAppExit"},
    {0xC000008E, "a floating-point division by zero trapped: the library unmasked floating-point exceptions"},
    {0xC000008F, "an inexact floating-point result trapped: the library unmasked floating-point exceptions"},
    {0xC0000090, "an invalid floating-point operation trapped: the library unmasked floating-point exceptions"},
    {0xC0000091, "a floating-point overflow trapped: the library unmasked floating-point exceptions"},
    {0xC0000093, "a floating-point underflow trapped: the library unmasked floating-point exceptions"},
    {0xC00002B4, "a floating-point trap (SSE): the library unmasked floating-point exceptions"},
    {0xC00002B5, "several floating-point traps at once (SSE): the library unmasked floating-point exceptions"},
    {0xC06D007E, "a delay-loaded DLL was not found at the library's first call into it"},
    {0xC06D007F, "a delay-loaded DLL does not export a function the library called"},
    {0xC0000135, "a DLL it needs was not found"},
    {0xC0000142, "a DLL it needs failed to initialise"},
};

// What a fail-fast (exception 0xC0000409) says by its code, where the code
// is known; the codes are Windows' FAST_FAIL_ numbers.
constexpr Words failFastTable[] = {
    {0, "the library's stack-cookie check failed (/GS): it overran a buffer on its own stack"},
    {2, "the library's stack-cookie check failed (/GS): it overran a buffer on its own stack"},
    {3, "a corrupt list entry: the library overwrote a list or heap structure (__fastfail 3)"},
    {5, "the C runtime's handler for an invalid parameter ended the process: the library passed a C runtime function "
        "a null pointer, a bad handle or a buffer too small (__fastfail 5)"},
    {6, "the library's stack cookie was set up wrongly (/GS, __fastfail 6)"},
    {7, "the library called abort() (Microsoft's C runtime ends the process so: __fastfail 7)"},
    {8, "a range check of the library's failed (__fastfail 8)"},
    {10,
     "a call through a function pointer failed Control Flow Guard's check (/guard:cf): a corrupt pointer or object"},
    {14, "a reference count overflowed or went below zero (__fastfail 14)"},
};

// Scans from the top and stops at the first match, so the rows need no order, but a second row
// with the same code would never be reached. Null means that no row matches.
const char* lookUp(const Words* begin, const Words* end, uint32_t code)
{
    for (const Words* row = begin; row != end; ++row) {
        if (row->code == code) {
            return row->words;
        }
    }
    return nullptr;
}

}  // namespace

const char* exceptionWords(uint32_t code, FailFast failFast)
{
    // The flag has to be tested, because 0 is itself a row of the fail-fast table and cannot stand
    // for "not known". With {true, 7} the abort() text is returned; with {true, 99} no row
    // matches, and the lookup falls through to the general 0xC0000409 text below.
    if (code == 0xC0000409 && failFast.known) {
        const char* words = lookUp(std::begin(failFastTable), std::end(failFastTable), failFast.code);
        if (words != nullptr) {
            return words;
        }
    }
    return lookUp(std::begin(exceptionTable), std::end(exceptionTable), code);
}

// Writes into the caller's buffer only. snprintf cuts a text that does not fit and still ends it
// with a null, provided size is not zero.
void writeCrashText(char* into, size_t size, uint32_t code, FailFast failFast)
{
    const char* words = exceptionWords(code, failFast);
    if (words == nullptr) {
        // An unknown code is still reported, padded to eight digits: 0x5 appears as 0x00000005.
        std::snprintf(into, size, "crashed: exception 0x%08X", static_cast<unsigned>(code));
    } else {
        std::snprintf(into, size, "crashed: %s (exception 0x%08X)", words, static_cast<unsigned>(code));
    }
}

std::string crashText(uint32_t code, FailFast failFast)
{
    // Longer than the longest words in the tables with their prefix and code, so nothing is cut;
    // check this again when adding a longer row.
    char text[400];
    writeCrashText(text, sizeof(text), code, failFast);
    return text;
}

// Splits the name at each '@' and joins the parts in reverse. ".?AVruntime_error@std@@" gives the
// parts "runtime_error" and "std", which become "std::runtime_error". Whatever does not fit the
// form comes back unchanged, never half converted.
std::string undecoratedTypeName(const std::string& decorated)
{
    // ".?AV" a class, ".?AU" a struct; the name's parts follow innermost
    // first, each ended by '@', the whole by "@@". Templates and other
    // forms ('?' inside) are kept as they are.
    if (decorated.size() < 7 || (decorated.compare(0, 4, ".?AV") != 0 && decorated.compare(0, 4, ".?AU") != 0) ||
        decorated.compare(decorated.size() - 2, 2, "@@") != 0 || decorated.find('?', 3) != std::string::npos) {
        // Seven characters are the least that can match: the prefix of four, one letter of a name
        // and "@@". The search for '?' starts at index 3, past the one that belongs to the prefix.
        return decorated;
    }
    std::vector<std::string> parts;
    size_t start = 4;
    // The index of the very last '@'. The loop takes the '@' before it as the end of the outermost
    // part and stops here, so the closing "@@" yields no empty part.
    const size_t end = decorated.size() - 1;
    while (start < end) {
        const size_t at = decorated.find('@', start);
        // An '@' right at the start of a part means an empty part, as in ".?AVa@@b@@", which is
        // not a plain nested name.
        if (at == std::string::npos || at >= end || at == start) {
            return decorated;
        }
        parts.push_back(decorated.substr(start, at - start));
        start = at + 1;
    }
    std::string name;
    for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
        name += (name.empty() ? "" : "::") + *part;
    }
    return name;
}

}  // namespace mphost
