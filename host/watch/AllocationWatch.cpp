/*
 * Puts counts into words for messages: the library's surviving blocks, summed over their groups,
 * and ordinal numbers.
 */
#include "AllocationWatch.h"

namespace mphost::watch {

std::string keptText(uint64_t first, uint64_t end)
{
    size_t blocks = 0;
    size_t bytes = 0;
    for (const KeptBlocks& kept : keptSince(first, end)) {
        // Compares the text, not the pointers, since call is a std::string.
        if (kept.call == libraryThreadName) {
            continue;  // made meanwhile on a thread of the library's own
        }
        blocks += kept.blocks;
        bytes += kept.bytes;
    }
    if (blocks == 0) {
        return "";
    }
    return "kept " + std::to_string(blocks) + (blocks == 1 ? " block (" : " blocks (") + std::to_string(bytes) +
           " bytes)";
}

std::string ordinal(uint64_t n)
{
    // The last two digits decide first: 112 leaves 12 and gives "112th", while 122 leaves 22, then
    // 2, and gives "122nd".
    const uint64_t tens = n % 100;
    const uint64_t ones = n % 10;
    const char* suffix = (tens >= 11 && tens <= 13) ? "th"
                         : ones == 1                ? "st"
                         : ones == 2                ? "nd"
                         : ones == 3                ? "rd"
                                                    : "th";
    return std::to_string(n) + suffix;
}

}  // namespace mphost::watch
