// Hexadecimal digits appended by table: the scripts and messages write a
// digit pair for every byte of a value, too many for snprintf each.
#pragma once

#include <cstdint>
#include <string>

namespace mphost {

// `value`'s lowest `digits` hexadecimal digits, upper case, most
// significant first.
inline void appendHex(std::string& text, uint32_t value, int digits)
{
    static constexpr char digitOf[] = "0123456789ABCDEF";
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
        text += digitOf[(value >> shift) & 0xF];
    }
}

}  // namespace mphost
