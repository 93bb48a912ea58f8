/*
 * Carries one child's work across the process boundary as JSON. The parent's side writes the
 * options, the library and the identities of the planned checks; the child's side reads them back
 * and rebuilds the plan from the description's text. Both sides must plan the same checks under
 * the same identities, and the keys written by one must be those read by the other.
 */
#include "ValidateTask.h"

#include <map>
#include <stdexcept>

#include "../base/Paths.h"

namespace mphost {

ChildTask validateTask(const ValidateOptions& options, const LibraryUnderTest& library,
                       const std::vector<PlannedCheck>& plan, size_t first, size_t last,
                       const std::vector<size_t>& closedBy)
{
    nlohmann::json identities = nlohmann::json::array();
    for (const PlannedCheck& check : plan) {
        identities.push_back(check.identity);
    }
    // The description travels as text, so the child parses what the parent read even if the file
    // has changed since. Its path is made absolute because a child works in a folder of its own.
    return {"validate",
            {{"seed", options.seed},
             {"rounds", options.rounds},
             {"cycles", options.loadCycles},
             {"timeout_seconds", options.timeoutSeconds},
             {"library", library.libraryPath},
             {"description_path", absolutePath(library.descriptionPath)},
             {"description", library.description.text},
             {"plan", identities},
             {"first", first},
             {"last", last},
             {"closed_by", closedBy}}};
}

void readValidateTask(const nlohmann::json& value, ChildChecks& checks)
{
    ValidateOptions& options = checks.options;
    options.seed = value.at("seed").get<uint32_t>();
    options.rounds = value.at("rounds").get<int>();
    options.loadCycles = value.at("cycles").get<int>();
    options.timeoutSeconds = value.at("timeout_seconds").get<int>();
    LibraryUnderTest& library = checks.library;
    library.libraryPath = value.at("library").get<std::string>();
    library.descriptionPath = value.at("description_path").get<std::string>();
    // Has to come before planChecks(): the planned checks point into this very description, which
    // must not be replaced or moved afterwards.
    library.description = parseDescription(library.descriptionPath, value.at("description").get<std::string>());
    options.libraries = {library.libraryPath};
    options.descriptionPath = library.descriptionPath;
    // The checks as the parent planned them, found by their identities in
    // the whole plan of the description.
    std::map<std::string, PlannedCheck> every;
    // Empty filters give the whole plan, in which any selection made by --only or --skip can be
    // found.
    for (PlannedCheck& check : planChecks(library.description, {}, {})) {
        every.emplace(check.identity, check);
    }
    for (const std::string& identity : value.at("plan").get<std::vector<std::string>>()) {
        const auto found = every.find(identity);
        if (found == every.end()) {
            throw std::runtime_error("the parent planned a check this child does not have: " + identity);
        }
        // Pushed in the parent's order, not the map's sorted one.
        checks.plan.push_back(found->second);
    }
    checks.first = value.at("first").get<size_t>();
    checks.last = value.at("last").get<size_t>();
    checks.closedBy = value.at("closed_by").get<std::vector<size_t>>();
}

}  // namespace mphost
