// Everything the host side knows about a pin kind, in one table: its word in
// descriptions and sessions, its datatype code, how a module takes a delivery
// of it, what a transmission of it must look like, and how a value is
// parsed, printed and chosen at random. A new kind is one entry here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "../base/Random.h"

namespace mphost {

using Bytes = std::vector<uint8_t>;

enum class PinKind { Text, Bool, Float, Int };

// What a delivery of some size means for a kind.
enum class Delivery {
    Taken,        // the format fixes the value the pin then holds
    Unspecified,  // the format leaves it to the library (this one keeps the value)
};

struct PinKindInfo {
    PinKind kind;
    const char* word;  // in descriptions and sessions
    int32_t datatype;  // the datatype code of the format
    bool quoted;       // its session literal is a quoted text
    // What a session literal of this kind must be, for error messages.
    const char* literalExpected;
    // The raw value a pin of this kind holds when it is attached.
    Bytes (*startingValue)();
    // The raw value held after size bytes at data are delivered to a pin
    // holding `held` (size >= 0, data valid for size bytes).
    Delivery (*receive)(Bytes& held, int32_t size, const uint8_t* data);
    // Why a transmitted raw value is not a value of the kind, or "".
    std::string (*misfit)(const Bytes& sent);
    // A session literal as raw bytes; false when it is not one.
    bool (*parse)(const std::string& literal, Bytes& raw);
    // A raw value as a person reads it: "int 7", "text \"abc\" (6 bytes)".
    std::string (*format)(const Bytes& raw);
    // A raw value as a session literal ("7", "\"abc\""), or "" when the
    // kind has none for it (it is then written as bytes).
    std::string (*literal)(const Bytes& raw);
    // A well-formed random value of the kind, for storms.
    Bytes (*random)(Random& random);
    // What a raw value is that no arithmetic downstream survives ("NaN",
    // "infinity", "-infinity"), or null for a value that is a number or a
    // kind that has none.
    const char* (*nonFinite)(const Bytes& raw);
};

// Texts of at least this many units that repeat a short text are written
// as it repeated ("ab" * 65536); a session may repeat one that many times.
constexpr size_t compactTextUnits = 256;
constexpr int64_t maxTextRepeats = int64_t{1} << 24;

// Every kind, in the order of the format's datatype codes.
const std::vector<PinKindInfo>& pinKinds();
const PinKindInfo& kindInfo(PinKind kind);
// The kind with that word, or null.
const PinKindInfo* kindByWord(const std::string& word);

inline const char* kindName(PinKind kind)
{
    return kindInfo(kind).word;
}
// A raw value as a person reads it; a value made of memory the library
// allocated and never wrote (the allocation watch's fresh fill) says so:
// "int 0xDBDBDBDB: memory the library allocated and never wrote (...)".
std::string formatValue(PinKind kind, const Bytes& raw);

// A whole number in C notation (decimal, 0x hex) from low to high.
bool parseInteger(const std::string& text, int64_t low, int64_t high, int64_t& value);

// "bytes 01 02 FF", or "no bytes".
std::string hexBytes(const Bytes& bytes);

std::u16string utf8ToUtf16(const std::string& text);
std::string utf16ToUtf8(const std::u16string& text);

}  // namespace mphost
