// Session scripts: a host's calls written down, played against a library
// with every call and transmission printed.
#pragma once

#include <cstdint>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "../calls/CallObserver.h"
#include "../format/FormatRules.h"
#include "../format/PinDescription.h"

namespace mphost {

// A script that cannot be read: FILE:LINE:COLUMN: what was expected there.
class ScriptError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct Statement {
    enum class Verb {
        Create,
        Deliver,
        Announce,
        Set,
        Expect,
        ExpectNothing,
        ExpectAnswer,
        Release,
        Query,             // queryInterface on an object or the factory
        BuildInformation,  // getBuildInformation with a capacity
        CreateRefused,     // a createModuleInstance the factory must refuse
        AddRef,            // addRef on an object
        GetFactory,        // the library's entry, MP_GetFactory
        FailAllocation,    // the library's capacity-th allocation in the next call fails
        PageHeap,          // the library's blocks from now on are made by the page heap
    };

    Verb verb = Verb::Create;
    int line = 0;
    std::string object;    // the local name; "factory" for the factory
    std::string moduleId;  // create
    const ModuleInfo* module = nullptr;
    int32_t pinId = 0;
    const PinInfo* pin = nullptr;  // null for a pin number outside the description
    PinKind kind = PinKind::Int;   // how the value is written and shown
    std::vector<uint8_t> value;    // raw bytes to deliver or expect; the id of a refused creation
    int32_t answer = 0;            // expect answer
    mp::MpGuid iid{};              // query
    int32_t capacity = 0;          // build information
    int32_t objectKind = 1;        // a refused creation: the kind asked for; its id is in value
    bool pinHost = true;           // a refused creation: whether the host offers its pin host
    // The whole-line comments since the statement before, without the
    // line ends: what the script says the statement does.
    std::vector<std::string> heading;
};

struct Script {
    std::string file;
    std::vector<Statement> statements;
    std::vector<std::string> closingComments;  // whole-line comments after the last statement
};

// Reads a whole script, resolving module ids and pin names against the
// description; throws ScriptError before anything runs.
Script parseScript(const std::string& file, const std::string& text, const LibraryDescription& description);

// Plays a script against the library at libraryPath, printing to out.
// Answers 0 when every expectation was met, 1 at the first unmet one (after
// saying what was expected and what came), and also when a module sends a
// value that does not fit the description or answers something that is not
// a result code. The recorder, when given, is told of every call and of the
// script line it comes from. With headings, each statement's whole-line
// comments are printed before its calls, a blank line before each block.
int playScript(const Script& script, const std::string& libraryPath, std::ostream& out,
               CallRecorder* recorder = nullptr, bool headings = false);

// Writing scripts: a pin by its name (or number, when undescribed) and a raw
// value in the pin's kind (or as bytes when the kind has no literal for it).
std::string scriptPin(const ModuleInfo& module, int32_t pinId);
std::string scriptValue(const ModuleInfo& module, int32_t pinId, const std::vector<uint8_t>& raw);

}  // namespace mphost
