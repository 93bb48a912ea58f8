// What a child of mphost is to do: its command and the command's own value,
// encoded once (JSON) and handed to it once, in the memory it shares with
// its parent. Its command line carries only the link (its channel, its
// record, its folder), its channel stays one-way and its standard input
// empty.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "SharedRecord.h"

namespace mphost {

// The longest a host call may take, unless the command line says.
constexpr int defaultCallTimeoutSeconds = 10;

struct ChildTask {
    std::string command;   // "validate" or "play"
    nlohmann::json value;  // the command's own value
};

// In the parent, before the child starts; in the child, before anything
// else (it throws on a task that is not one).
void handChildTask(SharedRecord& record, const ChildTask& task);
ChildTask takeChildTask(const SharedRecord& record);

// The link a child is started with, as its command line names it: the
// arguments after the program, "--child-channel C --child-record R
// [--child-folder F]".
struct ChildArguments {
    std::string channel;
    std::string record;
    std::string folder;
};
// Whether `arguments` are a child's; fills `link` when they are.
bool childArguments(const std::vector<std::string>& arguments, ChildArguments& link);

}  // namespace mphost
