// Windows' exception and status codes in words: what a user of mphost.exe
// reads when a library's process ends with one, whether the code reached a
// handler of mphost's (an exception) or only the process's exit code (a
// fail-fast, which no handler sees on Windows). The table is plain data, so
// that it is built and tested on every platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace mphost {

// The fail-fast code an exception 0xC0000409 carries as its first
// parameter, when a handler saw it (Wine hands it over; Windows ends the
// process without a handler, and only the exit code is left).
struct FailFast {
    bool known = false;
    uint32_t code = 0;
};

// What the code means, with the likely cause, or null for a code the table
// does not hold: "the library's stack-cookie check failed (/GS): ...".
// Safe in a crash handler: the texts are static.
const char* exceptionWords(uint32_t code, FailFast failFast = {});

// "crashed: <words> (exception 0xC0000409)", or "crashed: exception
// 0x12345678" for a code the table does not hold; written into a buffer
// for a crash handler, which must not allocate.
std::string crashText(uint32_t code, FailFast failFast = {});
void writeCrashText(char* into, size_t size, uint32_t code, FailFast failFast = {});

// The type a C++ exception of Microsoft's runtime names in its throw
// information, from the decorated name of its first catchable type
// (".?AVruntime_error@std@@" is "std::runtime_error"); the name as it is
// when it is not a class or struct of that form.
std::string undecoratedTypeName(const std::string& decorated);

}  // namespace mphost
