/*
 * Turns integers, floats and texts into raw bytes, wraps values as transmissions, and writes
 * transmissions and identifiers as text. Numbers are copied in the host's byte order, texts are
 * laid out low byte first on any host. textUnits undoes textBytes and parseGuid undoes guidText,
 * while describe relies on hexList and unbackedText for its middle part.
 */
#include "Values.h"

#include <cstdio>
#include <cstring>

#include "../base/Hex.h"

namespace mphost {

std::vector<uint8_t> intBytes(int32_t value)
{
    std::vector<uint8_t> bytes(4);
    std::memcpy(bytes.data(), &value, 4);
    return bytes;
}

// Keeps the bits, so comparing the results is stricter than comparing floats: 0.0 and -0.0 differ.
std::vector<uint8_t> floatBytes(float value)
{
    std::vector<uint8_t> bytes(4);
    std::memcpy(bytes.data(), &value, 4);
    return bytes;
}

std::vector<uint8_t> textBytes(const std::u16string& text)
{
    std::vector<uint8_t> bytes(text.size() * 2);
    for (size_t i = 0; i < text.size(); ++i) {
        bytes[2 * i] = static_cast<uint8_t>(text[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<uint8_t>(text[i] >> 8);
    }
    return bytes;
}

std::u16string textUnits(const std::vector<uint8_t>& bytes)
{
    std::u16string text(bytes.size() / 2, u'\0');
    for (size_t i = 0; i < text.size(); ++i) {
        // The shift binds tighter than the or: AC 20 gives 0x20AC.
        text[i] = static_cast<char16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    }
    return text;
}

Transmission intTransmission(int32_t pinId, int32_t value)
{
    return Transmission{pinId, intBytes(value), 0};
}

Transmission boolTransmission(int32_t pinId, uint8_t byte)
{
    return Transmission{pinId, {byte}, 0};
}

Transmission textTransmission(int32_t pinId, const std::u16string& text)
{
    return Transmission{pinId, textBytes(text), 0};
}

std::string hexList(const std::vector<uint8_t>& bytes, size_t limit)
{
    std::string text;
    const size_t shown = bytes.size() < limit ? bytes.size() : limit;
    text.reserve(3 * shown + 4);
    for (size_t i = 0; i < shown; ++i) {
        text += ' ';
        appendHex(text, bytes[i], 2);
    }
    if (shown < bytes.size()) {
        text += " ...";
    }
    return text;
}

std::string unbackedText(int32_t size)
{
    return size < 0 ? "with the negative size " + std::to_string(size)
                    : "with " + std::to_string(size) + " bytes at a null pointer";
}

std::string describe(const Transmission& transmission)
{
    const size_t size = transmission.bytes.size();
    // An unbacked size takes the place of the bytes. Otherwise the full count is given but at most
    // 32 bytes are listed, and an empty value ends at "0 bytes" without a colon.
    const std::string bytes = transmission.unbackedSize != 0
                                  ? unbackedText(transmission.unbackedSize)
                                  : std::to_string(size) + (size == 1 ? " byte" : " bytes") +
                                        (size == 0 ? "" : ":" + hexList(transmission.bytes, 32));
    return "pin " + std::to_string(transmission.pinId) + ", " + bytes + ", voice " + std::to_string(transmission.voice);
}

std::string guidText(const mp::MpGuid& guid)
{
    // Holds the 38 characters and the closing null.
    char text[40];
    std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(guid.data1), guid.data2, guid.data3, guid.data4[0], guid.data4[1],
                  guid.data4[2], guid.data4[3], guid.data4[4], guid.data4[5], guid.data4[6], guid.data4[7]);
    return text;
}

bool parseGuid(const std::string& text, mp::MpGuid& guid)
{
    // Fixed shape: braces, hex groups of 8-4-4-4-12 digits.
    static const char shape[] = "{........-....-....-....-............}";
    // sizeof counts the closing null. Once the lengths agree, shape can be indexed with the text's
    // positions.
    if (text.size() != sizeof(shape) - 1) {
        return false;
    }
    uint8_t bytes[16] = {};
    size_t digit = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (shape[i] != '.') {
            if (c != shape[i]) {
                return false;
            }
            continue;
        }
        const int value = c >= '0' && c <= '9'   ? c - '0'
                          : c >= 'A' && c <= 'F' ? c - 'A' + 10
                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                 : -1;
        if (value < 0) {
            return false;
        }
        // The high digit comes first: '9' then 'A' makes 0x09, then 0x9A. The shape has 32 digit
        // places, so digit / 2 stays below 16.
        bytes[digit / 2] = static_cast<uint8_t>(bytes[digit / 2] << 4 | value);
        ++digit;
    }
    // Reached only when the whole text fits, so a refused one leaves guid untouched. The first
    // three fields are numbers written highest digit first and are put together by value; data4 is
    // a byte array and is copied in text order.
    guid.data1 = static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
                 static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
    guid.data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
    guid.data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
    std::memcpy(guid.data4, bytes + 8, 8);
    return true;
}

}  // namespace mphost
