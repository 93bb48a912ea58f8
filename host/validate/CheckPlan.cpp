/*
 * Decides which checks a validation run makes and in what order, and writes the command line for a
 * child run of the same selection. The table of checks is first spread out over the description's
 * modules; the --only and --skip patterns are then tested against that full list, and only after
 * that used to thin it out. A pattern that hits nothing stops the run with a UsageError instead of
 * quietly selecting too little.
 */
#include "CheckPlan.h"

#include "Explanations.h"
#include "ValidateOptions.h"

namespace mphost {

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

std::vector<std::string> validateChildArguments(const ValidateOptions& options, const LibraryUnderTest& library,
                                                size_t first, const std::vector<size_t>& closedBy)
{
    std::vector<std::string> arguments = {"validate",      library.libraryPath,
                                          "--description", library.descriptionPath,
                                          "--seed",        std::to_string(options.seed),
                                          "--rounds",      std::to_string(options.rounds),
                                          "--cycles",      std::to_string(options.loadCycles),
                                          "--timeout",     std::to_string(options.timeoutSeconds),
                                          "--first-check", std::to_string(first)};
    // Patterns are passed on unchanged and in order, since planChecks gives the same list only for
    // the same patterns and description.
    for (const std::string& pattern : options.only) {
        arguments.insert(arguments.end(), {"--only", pattern});
    }
    for (const std::string& pattern : options.skip) {
        arguments.insert(arguments.end(), {"--skip", pattern});
    }
    for (size_t index : closedBy) {
        arguments.insert(arguments.end(), {"--closed-by", std::to_string(index)});
    }
    return arguments;
}

}  // namespace mphost
