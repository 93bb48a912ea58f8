// The ledger's entries. They live in a fixed array, since the hooks run
// inside library calls whose allocations are the library's, and under a
// lock, since a library's threads acquire too.
#include "Ledger.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <tuple>

#include "AllocationWatchTable.h"

namespace mphost::watch {

namespace {

struct Entry {
    Kind kind;
    uint64_t key;
    const char* function;
    uint32_t call;
    bool withCode;
    bool held;
};

constexpr size_t capacity = 4096;
Entry entries[capacity];
size_t used = 0;    // entries[0, used) were made, some given back since
size_t passed = 0;  // acquisitions beyond the capacity, never given back here
std::mutex lock;

}  // namespace

void acquired(Kind kind, uint64_t key, const char* function, const void* code)
{
    if (!tracking()) {
        return;
    }
    const uint32_t call = current.libraryThread ? libraryThreadCall : currentCall.load();
    const std::lock_guard<std::mutex> guard(lock);
    if (used == capacity) {
        // The oldest given back make room.
        used = static_cast<size_t>(std::remove_if(entries, entries + used, [](const Entry& e) { return !e.held; }) -
                                   entries);
    }
    if (used == capacity) {
        ++passed;
        return;
    }
    entries[used++] = {kind, key, function, call, code != nullptr, true};
}

void released(Kind kind, uint64_t key)
{
    const std::lock_guard<std::mutex> guard(lock);
    for (size_t i = used; i-- > 0;) {
        if (entries[i].held && entries[i].kind == kind && entries[i].key == key) {
            entries[i].held = false;
            return;
        }
    }
}

std::string heldText()
{
    // By kind, then by the function and the call that acquired them.
    struct Group {
        size_t count = 0;
        size_t withCode = 0;
    };
    std::map<std::tuple<size_t, std::string, std::string>, Group> groups;
    std::map<size_t, size_t> perKind;
    size_t unkept = 0;
    {
        const std::lock_guard<std::mutex> guard(lock);
        unkept = passed;
        for (size_t i = 0; i < used; ++i) {
            const Entry& e = entries[i];
            if (e.held) {
                Group& group = groups[{e.kind, e.function, callName(e.call)}];
                ++group.count;
                group.withCode += e.withCode ? 1 : 0;
                ++perKind[e.kind];
            }
        }
    }
    std::string text;
    for (const auto& [kind, count] : perKind) {
        const ResourceKind& row = resourceKinds[kind];
        std::string made;
        for (const auto& [where, group] : groups) {
            if (std::get<0>(where) != kind) {
                continue;
            }
            made += (made.empty() ? "" : "; ") + std::get<1>(where) + " in " + std::get<2>(where);
            if (group.count > 1) {
                made += ", " + std::to_string(group.count) + " times";
            }
            if (group.withCode > 0) {
                made += group.withCode == group.count
                            ? ", each with a destructor of the library's"
                            : ", " + std::to_string(group.withCode) + " with a destructor of the library's";
            }
        }
        text += (text.empty() ? "" : "; ") + std::to_string(count) + " " + (count == 1 ? row.one : row.many) +
                " (made by " + made + "): " + row.harm + "; " + row.fix;
    }
    if (unkept > 0) {
        text += (text.empty() ? "" : "; ") + std::string("and ") + std::to_string(unkept) +
                " more acquisitions than the ledger keeps, none given back";
    }
    return text;
}

}  // namespace mphost::watch
