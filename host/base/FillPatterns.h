// The bytes the allocation watch fills a library's blocks with. Neither
// pattern read as UTF-16 units is a valid text (0xDBDB is a high surrogate
// with no low one after it, 0xDDDD a low one with no high one before it),
// so that a text a library builds from memory it never wrote, or from
// memory it freed, is told from any text a host sends.
#pragma once

#include <cstdint>

namespace mphost {

constexpr uint8_t freshFill = 0xDB;  // a block as the library is handed it
constexpr uint8_t freedFill = 0xDD;  // a block the library freed, in quarantine
constexpr uint8_t guardFill = 0xFD;  // the bytes past a block's end

}  // namespace mphost
