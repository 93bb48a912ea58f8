// A check's result, and the one codec that carries it from a child to its
// parent.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "CheckPlan.h"

namespace mphost {

// One result: what a check found, made where it ran (a child, or mphost
// itself), carried up by the codec below, final once its supervisor took
// it (its reproducer written).
struct CheckResult {
    CheckResult() = default;
    CheckResult(const PlannedCheck* check, Status status, std::string message)
        : check(check), status(status), message(std::move(message))
    {}

    const PlannedCheck* check = nullptr;
    Status status = Status::Pass;
    std::string message;
    std::vector<std::string> warnings;
    int64_t milliseconds = 0;
    std::string reproducer;                    // the script's path, when one was written
    std::vector<timing::KindFigures> figures;  // the timing of each kind of call, where the check measures it
    std::string held;           // what the library held from the system once unloaded, where the check unloads it
    bool closedModule = false;  // the check's own failure skips its module's later checks
    // The child died after the check's own result came (at a thread's end,
    // at the unload, at exit); what the check found itself is kept.
    bool after = false;
    Status ownStatus = Status::Pass;
    std::string ownMessage;
    Finding ownFinding;
    Finding finding;  // of a failed result
    // The reproducer's failure and session lines, until the result is final
    // and it is written (a result that becomes a skip writes none).
    std::string scriptFailure;
    std::vector<std::string> script;
};

// What a run of results adds up to, for the summary, the report and JUnit.
struct ResultTally {
    int checks = 0;
    int passed = 0;
    int failed = 0;
    int skipped = 0;
    int notRun = 0;  // mphost was interrupted first
    int warned = 0;
    int64_t milliseconds = 0;

    void count(const CheckResult& result);
    void add(const ResultTally& other);
};

// The result of a check mphost was interrupted before it finished.
CheckResult notRun(const PlannedCheck& check);

// The result of `check` as its context left it, in the child or in mphost
// itself: the same value either way.
CheckResult resultOf(const PlannedCheck& check, const CheckContext& context);

// The result as a child sends it, and read back by the parent, which holds
// it to what a child may send (the library may have written anything into
// the channel): answers why it is not one, or "". The parent's own fields
// (the check, its times, whether a death came after) are not carried.
std::string encodeResult(const CheckResult& result);
std::string decodeResult(const std::string& text, CheckResult& result);

}  // namespace mphost
