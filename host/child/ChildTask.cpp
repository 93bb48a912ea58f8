/*
 * Carries a task from parent to child as one JSON object in the shared record, and tells a child's
 * command line from others by its exact shape.
 */
#include "ChildTask.h"

#include <stdexcept>

namespace mphost {

void handChildTask(SharedRecord& record, const ChildTask& task)
{
    record.setTask(nlohmann::json{{"command", task.command}, {"value", task.value}}.dump());
}

ChildTask takeChildTask(const SharedRecord& record)
{
    try {
        const nlohmann::json text = nlohmann::json::parse(record.task());
        // A missing key or a command that is not a string throws here too, so it is reported like
        // malformed text.
        return {text.at("command").get<std::string>(), text.at("value")};
    } catch (const nlohmann::json::exception& error) {
        throw std::runtime_error(std::string("what the parent handed this child is not a task: ") + error.what());
    }
}

bool childArguments(const std::vector<std::string>& arguments, ChildArguments& link)
{
    // The size is tested first, which keeps the indexing in range: 4 arguments name no folder, 6
    // do, 5 are refused.
    if ((arguments.size() != 4 && arguments.size() != 6) || arguments[0] != "--child-channel" ||
        arguments[2] != "--child-record" || (arguments.size() == 6 && arguments[4] != "--child-folder")) {
        return false;
    }
    link = {arguments[1], arguments[3], arguments.size() == 6 ? arguments[5] : ""};
    return true;
}

}  // namespace mphost
