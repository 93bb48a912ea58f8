// What a child of mphost validate is handed: the options its checks use,
// the library, its description as the parent read it, and the plan as the
// parent made it (each check by its identity), with the unit the child runs
// and the checks whose failure closed their module before it.
#pragma once

#include <cstddef>
#include <vector>

#include "../child/ChildTask.h"
#include "CheckPlan.h"
#include "ValidateOptions.h"

namespace mphost {

struct ChildChecks {
    ValidateOptions options;
    LibraryUnderTest library;
    std::vector<PlannedCheck> plan;  // pointing into library.description
    size_t first = 0;
    size_t last = 0;
    std::vector<size_t> closedBy;
};

ChildTask validateTask(const ValidateOptions& options, const LibraryUnderTest& library,
                       const std::vector<PlannedCheck>& plan, size_t first, size_t last,
                       const std::vector<size_t>& closedBy);

// The child's side; `checks` is filled in place, since its plan points into
// its own description.
void readValidateTask(const nlohmann::json& value, ChildChecks& checks);

}  // namespace mphost
