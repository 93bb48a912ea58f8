// The raw forms of what crosses the binary interface, as hosts and the
// library's pins write them: values, transmissions, interface identifiers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "../../interfaces/MpAbi.h"

namespace mphost {

// One transmitPin call as the host received it.
struct Transmission {
    int32_t pinId = 0;
    std::vector<uint8_t> bytes;
    int32_t voice = 0;
    // A size the library gave that its pointer did not back: a negative
    // one, or bytes at a null pointer; 0 when the bytes are all it gave.
    int32_t unbackedSize = 0;
    // A value no arithmetic survives (a float NaN or infinity) that no
    // delivery to the object held: what the host sent it, it may pass on.
    // Set by the one who knows the deliveries; not part of the value.
    const char* nonFiniteNotGiven = nullptr;

    bool operator==(const Transmission& other) const
    {
        return pinId == other.pinId && bytes == other.bytes && voice == other.voice &&
               unbackedSize == other.unbackedSize;
    }
    bool operator!=(const Transmission& other) const { return !(*this == other); }
};

// The raw forms of values, as the library's pins encode them.
std::vector<uint8_t> intBytes(int32_t value);
std::vector<uint8_t> floatBytes(float value);
std::vector<uint8_t> textBytes(const std::u16string& text);
// The units of a text's raw form (an odd last byte left out).
std::u16string textUnits(const std::vector<uint8_t>& bytes);

// What a transmission's unbacked size was: "with the negative size -2",
// "with 4 bytes at a null pointer".
std::string unbackedText(int32_t size);

Transmission intTransmission(int32_t pinId, int32_t value);
Transmission boolTransmission(int32_t pinId, uint8_t byte);
Transmission textTransmission(int32_t pinId, const std::u16string& text);

// " 61 00 62": each byte in hex after a blank, at most `limit` of them, then
// " ..." when there are more.
std::string hexList(const std::vector<uint8_t>& bytes, size_t limit);

// "pin 12, 6 bytes: 61 00 62 00 63 00, voice 0"
std::string describe(const Transmission& transmission);

// "{9A7904B7-7F7F-4D61-B558-C1A6695BB638}", and back; false for anything else.
std::string guidText(const mp::MpGuid& guid);
bool parseGuid(const std::string& text, mp::MpGuid& guid);

}  // namespace mphost
