// Binary conventions shared by every interface of the library: the calling
// convention, the export marker, result codes, interface identifiers, the
// text code unit and the pin datatype codes.
#pragma once

#include <cstdint>
#include <cstring>

// Every interface operation and the exported entry use the callee-cleans
// convention on 32-bit Windows; other targets have a single convention.
#if defined(_WIN32) && !defined(_WIN64)
#define MP_CALL __stdcall
#else
#define MP_CALL
#endif

// Marks the library's exported entry. On Windows the export list lives in a
// module-definition file, so that only the undecorated names are exported.
#if defined(_WIN32)
#define MP_EXPORT
#else
#define MP_EXPORT __attribute__((visibility("default")))
#endif

// Marks code that calls objects made by the host. They follow the binary
// contract but need not be C++ objects of these classes (a host may be
// written in C), so sanitizers must not check their dynamic type.
#if defined(__GNUC__) || defined(__clang__)
#define MP_CALLS_HOST_OBJECTS __attribute__((no_sanitize("vptr")))
#else
#define MP_CALLS_HOST_OBJECTS
#endif

namespace mp {

// Result codes answered by every operation.
constexpr int32_t MP_RESULT_OK = 0;
constexpr int32_t MP_RESULT_FAIL = -1;
constexpr int32_t MP_RESULT_UNSUPPORTED = -2;

// One 16-bit unit of UTF-16 text, on every platform (wchar_t is 32 bits on
// Linux, so it is not used at the boundary). Under Microsoft's compiler
// wchar_t has the same layout but is another type: a host passes L"..." text
// as reinterpret_cast<const mp::MpChar*>(L"...").
using MpChar = char16_t;
static_assert(sizeof(MpChar) == 2, "text code units are 16 bits");

// A 128-bit interface identifier in the usual in-memory GUID layout.
struct MpGuid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};
static_assert(sizeof(MpGuid) == 16, "an interface identifier is 16 bytes");

// Two identifiers are equal when all 16 bytes are equal.
inline bool sameGuid(const MpGuid& a, const MpGuid& b)
{
    return std::memcmp(&a, &b, sizeof(MpGuid)) == 0;
}

// Datatype codes of the pin kinds.
constexpr int32_t MP_DATATYPE_TEXT = 1;
constexpr int32_t MP_DATATYPE_BOOL = 4;
constexpr int32_t MP_DATATYPE_FLOAT = 6;
constexpr int32_t MP_DATATYPE_INT = 8;

}  // namespace mp
