// The ledger's entries. They live in a fixed array, since the hooks run
// inside library calls whose allocations are the library's, and under a
// lock, since a library's threads acquire too.
#include "Ledger.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <tuple>

#include "../base/CallNames.h"
#include "AllocationWatchTable.h"

namespace mphost::watch {

namespace {

struct Entry {
    Kind kind;
    uint64_t key;
    const char* function;
    uint32_t call;
    uint64_t sequence;
    bool withCode;
    bool held;
    bool runtimeSetUp;   // not held against the library
    const void* caller;  // the code that asked, or null
};

// Natively the interposed functions are everyone's, mphost's own too;
// under Windows only the library's slots and the addresses it asked for
// reach the hooks, so what they see is the library's in any thread.
#if defined(_WIN32)
constexpr bool onlyTheLibraryReachesTheHooks = true;
#else
constexpr bool onlyTheLibraryReachesTheHooks = false;
#endif

// The call the calling thread is in, or the library's own threads' name.
uint32_t callNow()
{
    return current.inCall && !current.libraryThread ? currentCall.load() : libraryThreadCall;
}

constexpr size_t capacity = 4096;
Entry entries[capacity];
size_t used = 0;    // entries[0, used) were made, some given back since
size_t passed = 0;  // acquisitions beyond the capacity, never given back here
uint64_t acquisitions = 0;
std::mutex lock;
std::string misuse;

// The entries held in [from, to) of the sequence, grouped by kind and then
// by the function and the call that made them, in words: "50 GDI brushes
// (made by CreateSolidBrush in createModuleInstance(...), 50 times)"; each
// kind's row follows as `row` has it.
std::string groupedText(uint64_t from, uint64_t to, std::string (*row)(const ResourceKind&), bool runtimes = false,
                        bool staying = true)
{
    struct Group {
        size_t count = 0;
        size_t withCode = 0;
    };
    std::map<std::tuple<size_t, std::string, std::string>, Group> groups;
    std::map<size_t, size_t> perKind;
    {
        const std::lock_guard<std::mutex> guard(lock);
        for (size_t i = 0; i < used; ++i) {
            const Entry& e = entries[i];
            if (e.held && (!e.runtimeSetUp || runtimes) && e.sequence >= from && e.sequence < to &&
                (staying || runtimes || e.caller == nullptr || !codeStaysLoaded(e.caller))) {
                Group& group = groups[{e.kind, e.function, callName(e.call)}];
                ++group.count;
                group.withCode += e.withCode ? 1 : 0;
                ++perKind[e.kind];
            }
        }
    }
    std::string text;
    for (const auto& [kind, count] : perKind) {
        const ResourceKind& kindRow = resourceKinds[kind];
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
        text += (text.empty() ? "" : "; ") + std::to_string(count) + " " + (count == 1 ? kindRow.one : kindRow.many) +
                " (made by " + made + ")" + row(kindRow);
    }
    return text;
}

}  // namespace

void acquired(Kind kind, uint64_t key, const char* function, const void* code, const void* caller)
{
    if (!tracking() && !onlyTheLibraryReachesTheHooks) {
        return;
    }
    const uint32_t call = callNow();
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
    // A C runtime linked into the library (MinGW's, Microsoft's) makes
    // thread-local slots and critical sections for itself as the library
    // loads, and some never gives back: harmless while no code of the
    // library's is left in them. A library's own made then look the same.
    const bool setUp = (kind == ThreadSlot || kind == CriticalSection) && code == nullptr &&
                       std::strcmp(callName(call), loadingCall) == 0;
    entries[used++] = {kind, key, function, call, acquisitions++, code != nullptr, true, setUp, caller};
}

bool released(Kind kind, uint64_t key)
{
    const std::lock_guard<std::mutex> guard(lock);
    for (size_t i = used; i-- > 0;) {
        if (entries[i].held && entries[i].kind == kind && entries[i].key == key) {
            entries[i].held = false;
            return true;
        }
    }
    return false;
}

bool holds(Kind kind, uint64_t key)
{
    const std::lock_guard<std::mutex> guard(lock);
    for (size_t i = used; i-- > 0;) {
        if (entries[i].held && entries[i].kind == kind && entries[i].key == key) {
            return true;
        }
    }
    return false;
}

void misused(const std::string& what)
{
    if (!tracking() && !onlyTheLibraryReachesTheHooks) {
        return;
    }
    const uint32_t call = callNow();
    const std::lock_guard<std::mutex> guard(lock);
    if (misuse.empty()) {
        misuse = what + " in " + callName(call);
    }
}

namespace {

// Fixed, since a DLL keeps itself inside a library call.
constexpr size_t mostKeptThemselves = 8;
char keptThemselves[mostKeptThemselves][512];
size_t keptThemselvesCount = 0;

}  // namespace

void keptItself(const std::string& file)
{
    const std::lock_guard<std::mutex> guard(lock);
    for (size_t i = 0; i < keptThemselvesCount; ++i) {
        if (file == keptThemselves[i]) {
            return;
        }
    }
    if (keptThemselvesCount < mostKeptThemselves && file.size() < sizeof keptThemselves[0]) {
        std::memcpy(keptThemselves[keptThemselvesCount++], file.c_str(), file.size() + 1);
    }
}

std::vector<std::string> filesKeepingThemselves()
{
    const std::lock_guard<std::mutex> guard(lock);
    return {keptThemselves, keptThemselves + keptThemselvesCount};
}

std::string takeMisuse()
{
    const std::lock_guard<std::mutex> guard(lock);
    std::string taken;
    taken.swap(misuse);
    return taken;
}

std::string everythingHeldText()
{
    return groupedText(
        0, UINT64_MAX, [](const ResourceKind&) { return std::string(); }, true);
}

uint64_t nextEntry()
{
    const std::lock_guard<std::mutex> guard(lock);
    return acquisitions;
}

std::string keptInWindow(uint64_t from, uint64_t to)
{
    return groupedText(from, to, [](const ResourceKind& row) { return ": " + std::string(row.fix); });
}

std::string heldText()
{
    size_t unkept = 0;
    {
        const std::lock_guard<std::mutex> guard(lock);
        unkept = passed;
    }
    // Once the library is unloaded, what code that stayed acquired is not
    // the library's.
    std::string text = groupedText(
        0, UINT64_MAX, [](const ResourceKind& row) { return ": " + std::string(row.harm) + "; " + row.fix; }, false,
        false);
    if (unkept > 0) {
        text += (text.empty() ? "" : "; ") + std::string("and ") + std::to_string(unkept) +
                " more acquisitions than the ledger keeps, none given back";
    }
    return text;
}

}  // namespace mphost::watch
