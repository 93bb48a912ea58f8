/*
 * Puts the processes a library left running into one sentence; the count is the full one, but at
 * most five entries are spelled out, so seven read as five and "; ...".
 */
#include "ProcessCounts.h"

namespace mphost {

std::string endedProcessesText(const std::vector<std::string>& ended)
{
    if (ended.empty()) {
        return "";
    }
    std::string which;
    for (size_t i = 0; i < ended.size() && i < 5; ++i) {
        which += (i == 0 ? "" : "; ") + ended[i];
    }
    if (ended.size() > 5) {
        which += "; ...";
    }
    return "the library started " + std::to_string(ended.size()) + (ended.size() == 1 ? " process (" : " processes (") +
           which + ") still running when it was unloaded; mphost ended " + (ended.size() == 1 ? "it" : "them");
}

}  // namespace mphost
