/*
 * Finds a process's descendants in a given list by a breadth-first walk, and words the report on
 * processes that were ended.
 */
#include "ProcessCounts.h"

#include <algorithm>

namespace mphost {

std::vector<uint32_t> descendantsOf(uint32_t root, uint64_t rootCreated, const std::vector<ProcessEntry>& processes,
                                    const std::function<uint64_t(uint32_t id)>& createdOf)
{
    std::vector<ProcessEntry> found = {{root, root, rootCreated}};
    for (size_t next = 0; next < found.size(); ++next) {
        // A copy, since push_back below may move the vector's elements.
        const ProcessEntry parent = found[next];
        for (const ProcessEntry& process : processes) {
            const bool known = std::any_of(found.begin(), found.end(),
                                           [&](const ProcessEntry& seen) { return seen.id == process.id; });
            // With a parent time of 0 every process would pass the comparison below, so a root
            // created at 0 yields an empty list.
            if (process.parent != parent.id || known || parent.created == 0) {
                continue;
            }
            const uint64_t created = createdOf ? createdOf(process.id) : process.created;
            // A time of 0 fails here, so a process that cannot be asked is left out, and its
            // children with it.
            if (created >= parent.created) {
                found.push_back({process.id, process.parent, created});
            }
        }
    }
    std::vector<uint32_t> ids;
    for (size_t i = 1; i < found.size(); ++i) {
        ids.push_back(found[i].id);
    }
    return ids;
}

std::string endedProcessesText(const std::vector<std::string>& ended)
{
    if (ended.empty()) {
        return "";
    }
    std::string which;
    // Seven entries give five names and "; ...", while the count still says 7.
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
