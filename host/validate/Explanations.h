// What each check means, as mphost validate --explain prints it: the parts
// of its row's explanation under their headings, and the reproducer's part
// made from the row. Beside the checks stand the topics a failure or a
// warning leads to that are no check of their own (the statuses CRASH and
// TIMEOUT, a library that does not load, the warnings that carry a fix).
#pragma once

#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "checks/Check.h"

namespace mphost {

struct Topic {
    const char* id;
    const char* description;
    Explanation explanation;
    const char* reproducer;
};
const std::vector<Topic>& topicTable();

// The headings and texts of an explanation, in the order they are printed.
using ExplanationParts = std::vector<std::pair<std::string, std::string>>;
ExplanationParts explanationParts(const CheckRow& row);
ExplanationParts explanationParts(const Topic& topic);

// Prints the explanation of `id` (a check's id, id[module], or a topic's)
// in lines of at most 79 printable ASCII columns; answers false, having
// printed nothing, for an id it does not know.
bool explain(const std::string& id, std::ostream& out);
// Up to three known ids nearest to `id`, the nearest first: of the checks
// and the topics, or of the checks only.
std::vector<std::string> nearestIds(const std::string& id, bool topics = true);
// "a, b, c": the nearest ids in a sentence.
std::string nearestIdsText(const std::string& id, bool topics = true);

// Text cut into lines of at most `width` columns, each after `indent`.
std::string wrapped(const std::string& text, size_t width, const std::string& indent);
// `head`, then text folded at its spaces into lines of at most `width`
// columns, the lines after the first after `indent`; a word longer than a
// line keeps a line of its own.
std::string folded(const std::string& head, const std::string& text, size_t width, const std::string& indent);

}  // namespace mphost
