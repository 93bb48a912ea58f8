#include "CheckPlan.h"

#include "Explanations.h"
#include "ValidateOptions.h"

namespace mphost {

namespace {

// What the costly checks take natively on a library like ours, measured
// (the JSON report's duration_ms); the others take about `usualCost`.
struct CheckCost {
    const char* id;
    int milliseconds;
};
constexpr CheckCost checkCosts[] = {
    {"module.long-texts", 140},
    {"module.storm", 140},
    {"library.load-cycles", 190},
    {"factory.threads", 70},
    {"module.silent-outside-announce", 60},
    {"module.starting-values", 35},
    {"module.bool-first-byte", 30},
    {"module.text-odd-size", 30},
    {"module.reads-within-size", 25},
    {"module.heap-use", 25},
};
constexpr int usualCost = 10;
// A unit holds checks of one module up to about this cost: a child's start
// costs tens of milliseconds natively and hundreds under Wine, but a unit
// much longer than the longest check lengthens the run's longest path.
// Measured under Wine with 4 to 8 children: 2.8 s at 120 ms, 3.1 s at 60,
// 3.4 s at 250.
constexpr int unitCost = 120;

const CheckCost* costOf(const CheckRow& row)
{
    for (const CheckCost& cost : checkCosts) {
        if (std::string(row.id) == cost.id) {
            return &cost;
        }
    }
    return nullptr;
}

}  // namespace

std::vector<CheckUnit> checkUnits(const std::vector<PlannedCheck>& plan)
{
    std::vector<CheckUnit> units;
    size_t index = 0;
    CheckUnit prelude;
    // The modules it knows: a check that finds an id unknown closes its
    // module for every later check, the library's ones too.
    while (index < plan.size() && (plan[index].module == nullptr || plan[index].row->failsOnUnknownId)) {
        prelude.cost += usualCost;
        ++index;
    }
    prelude.last = index;
    units.push_back(prelude);
    for (; index < plan.size(); ++index) {
        const PlannedCheck& check = plan[index];
        const CheckCost* cost = costOf(*check.row);
        const int milliseconds = cost != nullptr ? cost->milliseconds : usualCost;
        CheckUnit& open = units.back();
        const bool joins = units.size() > 1 && !check.row->ownProcess && plan[open.first].module == check.module &&
                           open.cost + milliseconds <= unitCost;
        if (joins) {
            open.last = index + 1;
            open.cost += milliseconds;
        } else {
            units.push_back({index, index + 1, milliseconds});
        }
    }
    return units;
}

bool globMatches(const std::string& pattern, const std::string& text)
{
    size_t p = 0;
    size_t t = 0;
    size_t star = std::string::npos;
    size_t resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (star != std::string::npos) {
            // On a mismatch the last star takes in one more character and matching restarts behind
            // it. With "a*c" and "abcc", the first c matches too early, so the star grows to "bc"
            // and the last c fits. Going back to the latest star is enough; earlier ones need no
            // second try.
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    // The text is used up, so what is left of the pattern may only be stars, which match nothing.
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

// The result points into the check table and into description.modules, so both must outlive it.
std::vector<PlannedCheck> planChecks(const LibraryDescription& description, const std::vector<std::string>& only,
                                     const std::vector<std::string>& skip)
{
    // Each run of module rows in the table is made module by module, where
    // the run stands: every module's checks of the run, then the next.
    std::vector<PlannedCheck> all;
    const std::vector<CheckRow>& table = checkTable();
    for (size_t row = 0; row < table.size();) {
        if (table[row].scope != Scope::Module) {
            all.push_back({&table[row], nullptr, table[row].id});
            ++row;
            continue;
        }
        size_t end = row;
        while (end < table.size() && table[end].scope == Scope::Module) {
            ++end;
        }
        // For rows A, B and modules x, y this gives A[x], B[x], A[y], B[y]. Without modules the
        // whole run of rows vanishes from the plan.
        for (const ModuleInfo& module : description.modules) {
            for (size_t moduleRow = row; moduleRow < end; ++moduleRow) {
                all.push_back({&table[moduleRow], &module, std::string(table[moduleRow].id) + "[" + module.id + "]"});
            }
        }
        row = end;
    }
    const auto matches = [](const std::string& pattern, const PlannedCheck& check) {
        // A bare id selects the check for every module, and the identity with its [module] part
        // selects just one; the brackets are ordinary characters to globMatches.
        return globMatches(pattern, check.row->id) || globMatches(pattern, check.identity);
    };
    // Tested against the full list, so a --skip pattern is accepted even if --only has already
    // left out all it matches.
    for (const auto* patterns : {&only, &skip}) {
        for (const std::string& pattern : *patterns) {
            bool used = false;
            for (const PlannedCheck& check : all) {
                used = used || matches(pattern, check);
            }
            if (!used) {
                throw UsageError(std::string(patterns == &only ? "--only" : "--skip") + " '" + pattern +
                                 "' matches no check; the nearest: " + nearestIdsText(pattern, false) +
                                 " (mphost validate --list shows them)");
            }
        }
    }
    std::vector<PlannedCheck> kept;
    for (const PlannedCheck& check : all) {
        bool wanted = only.empty();
        for (const std::string& pattern : only) {
            wanted = wanted || matches(pattern, check);
        }
        // Skipping comes last, so it wins over --only.
        for (const std::string& pattern : skip) {
            wanted = wanted && !matches(pattern, check);
        }
        if (wanted) {
            kept.push_back(check);
        }
    }
    return kept;
}

}  // namespace mphost
