/*
 * Sorts each timed call into a kind by how its name begins, and keeps the durations, their sum and
 * the slowest call for that kind. record() adds to storage that lives as long as the process,
 * figures() works out medians and percentiles from copies of it, and reset() empties it for the
 * next check.
 */
#include "CallTimes.h"

#include <algorithm>
#include <array>

#include "../base/CallNames.h"

namespace mphost::timing {

namespace {

struct Kind {
    CallKind kind;
    const char* name;
    const char* operation;  // what a call's name begins with
};
// In the order of CallKind, since kindName() uses the enum's value as the index. Other stays last:
// kindOf() doesn't compare the last entry but falls back to it.
constexpr Kind kinds[] = {
    {CallKind::Create, "create", "createModuleInstance("},
    {CallKind::Deliver, "deliver", "deliverPinValue("},
    {CallKind::Announce, "announce", "announcePinUpdate("},
    {CallKind::Release, "release", "release() of "},
    {CallKind::Other, "other", ""},
};
constexpr size_t kindCount = std::size(kinds);

struct Recorded {
    std::vector<double> seconds;
    double total = 0;
    // Below any real duration, so that even a first call of 0 seconds sets slowestCall.
    double slowest = -1;
    std::string slowestCall;
};
std::array<Recorded, kindCount>& recorded()
{
    static std::array<Recorded, kindCount> byKind;
    return byKind;
}

size_t kindOf(const std::string& call)
{
    for (size_t k = 0; k + 1 < kindCount; ++k) {
        if (call.rfind(kinds[k].operation, 0) == 0) {
            return k;
        }
    }
    return kindCount - 1;
}

}  // namespace

const char* kindName(CallKind kind)
{
    return kinds[static_cast<size_t>(kind)].name;
}

void record(const std::string& call, double seconds)
{
    // Loading has its own measure and warning (entry.exported's).
    if (call == loadingCall || call == unloadingCall) {
        return;
    }
    Recorded& of = recorded()[kindOf(call)];
    // Bounded: the median of a long check is that of its first calls.
    if (of.seconds.size() < 100000) {
        of.seconds.push_back(seconds);
    }
    of.total += seconds;
    if (seconds > of.slowest) {
        of.slowest = seconds;
        of.slowestCall = call;
    }
}

void reset()
{
    for (Recorded& of : recorded()) {
        of.seconds.clear();
        of.total = 0;
        of.slowest = -1;
        of.slowestCall.clear();
    }
}

std::vector<KindFigures> figures()
{
    std::vector<KindFigures> all;
    for (size_t k = 0; k < kindCount; ++k) {
        Recorded& of = recorded()[k];
        if (of.seconds.empty()) {
            continue;
        }
        std::vector<double> sorted = of.seconds;
        const auto middle = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() / 2);
        std::nth_element(sorted.begin(), middle, sorted.end());
        const double median = *middle;
        // Up to 100 samples this index is the last, so the result is the slowest kept; with 200 it
        // is 198, the second slowest. The order nth_element left behind doesn't matter to the
        // second pass.
        const auto percentile = sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() * 99 / 100);
        std::nth_element(sorted.begin(), percentile, sorted.end());
        const double oneInHundred = *percentile;
        all.push_back({kinds[k].kind, of.seconds.size(), median, of.slowest, oneInHundred, of.total, of.slowestCall});
    }
    return all;
}

}  // namespace mphost::timing
