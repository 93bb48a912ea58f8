// The calling convention: every operation of the factory and of a module
// object, called as a host built with Microsoft's compiler calls it, must
// take its own arguments off the stack (__stdcall).
#include "../../calls/StackCheckedCall.h"
#include "../../session/Session.h"
#include "../ValidateOptions.h"
#include "Check.h"

namespace mphost {

namespace {

// An operation by its place in the table, as the interface headers lay the
// tables out, with the arguments it is called with here.
struct Operation {
    // Goes into the label of the recorded call and into the failure text; nothing is looked up by
    // it.
    const char* name;
    // Index in the object's table of functions, with queryInterface at 0. It has to be stated for
    // each entry because the lists below are in calling order, not table order:
    // createModuleInstance, slot 3, is called after slot 4.
    int slot;
    // One 32-bit word per argument, in declaration order, with pointers turned into words first.
    // The object itself is not listed, since it is handed to callThroughTable separately; an empty
    // list therefore still makes a call on an object.
    std::vector<uint32_t> arguments;
};

// Turns a pointer into an argument word. It keeps the whole address only where pointers are 32
// bits wide, so both checks go through available() before they build a list with it.
uint32_t word(const void* pointer)
{
    // The step through uintptr_t lets this compile on a 64-bit build too, where a direct
    // reinterpret_cast from a pointer to a 32-bit integer is an error.
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

// Calls each operation, failing on the first that leaves the stack pointer
// elsewhere.
void expectEachPops(CheckContext& c, const void* object, const std::string& of,
                    const std::vector<Operation>& operations)
{
    // The calls run in the order given, and later ones rely on what earlier ones did to the
    // object's references and to the shared out pointer, so reordering a list changes what is
    // tested.
    for (const Operation& operation : operations) {
        const std::string call = std::string(operation.name) + " of " + of;
        // The first function only names the call for the recorder and the second makes it. Both
        // capture by reference, which holds because call and operation outlive this statement.
        const StackCheckedResult result = observed(
            c.recorder(), [&]() -> const std::string& { return call; },
            [&] { return callThroughTable(object, operation.slot, operation.arguments); });
        // Zero means the operation took exactly its own arguments off. Under __stdcall the object
        // pointer is a stack argument as well, so even addRef and release, which list no
        // arguments, can show a shift.
        if (result.stackShift != 0) {
            c.fail(call + " left the stack pointer " + std::to_string(result.stackShift) +
                   " bytes off: it is not __stdcall, so a host's stack is off after every call");
            return;
        }
    }
}

// Records the skip itself, so a caller that gets false has nothing left to report and simply
// returns.
bool available(CheckContext& c)
{
    if (!stackCheckedCallsAvailable()) {
        c.skip("the calling convention is checked by mphost.exe, on 32-bit Windows");
        return false;
    }
    return true;
}

// Calls five operations of the factory through its table, then gives back the object that the last
// of them made.
void factoryConvention(CheckContext& c)
{
    if (!available(c) || c.knownModules.empty()) {
        return;
    }
    mp::IMpFactory* factory = c.factory();
    // Written by both queryInterface and createModuleInstance. Creation comes last in the list so
    // that out ends up holding the new object, which is the one to release below.
    void* out = nullptr;
    int32_t version = 0;
    mp::MpChar buffer[8] = {};
    RecordingPinHost host;
    // Must stay a named variable: the list holds only the address of its text, which would dangle
    // by the time of the call if the string were a temporary.
    const std::u16string id = utf8ToUtf16(c.knownModules[0]->id);
    expectEachPops(c, factory, "the factory",
                   {{"queryInterface", 0, {word(&mp::MP_IID_FACTORY), word(&out)}},
                    {"addRef", 1, {}},
                    {"release", 2, {}},
                    {"getBuildInformation", 4, {word(&version), 8, word(buffer)}},
                    {"createModuleInstance",
                     3,
                     {word(id.c_str()), static_cast<uint32_t>(mp::MP_KIND_GUI),
                      word(static_cast<mp::IMpUnknown*>(&host)), word(&out)}}});
    // After a failure the list may have stopped before createModuleInstance, and out could still
    // be what queryInterface stored, so the release is made only when the whole list ran.
    if (out != nullptr && !c.failed()) {
        observed(
            c.recorder(), [] { return std::string("release()"); },
            [&] { return static_cast<mp::IMpUnknown*>(out)->release(); });
    }
}

// Makes one object of the module and calls its operations on it, from queryInterface to the last
// slot.
void moduleConvention(CheckContext& c)
{
    if (!available(c)) {
        return;
    }
    const ModuleInfo& module = c.module();
    RecordingPinHost host;
    ModuleObject object(c.factory(), utf8ToUtf16(module.id), &host, c.recorder());
    // The first described pin, so that the delivery reaches a pin the module knows; a module with
    // no pins is given number 1.
    const int32_t pin = module.pins.empty() ? 1 : module.pins[0].number;
    const uint32_t value = 0;
    void* out = nullptr;
    // References are taken and given back in pairs: queryInterface then release, addRef then
    // release. The object thus stays alive for the five operations after them. The 4 passed to
    // deliverPinValue is the size in bytes of value, and must change with its type.
    expectEachPops(c, object.get(), "a module object",
                   {{"queryInterface", 0, {word(&mp::MP_IID_UNKNOWN), word(&out)}},
                    {"release", 2, {}},
                    {"addRef", 1, {}},
                    {"release", 2, {}},
                    {"uiOperationA", 3, {}},
                    {"deliverPinValue", 4, {static_cast<uint32_t>(pin), 0, 4, word(&value)}},
                    {"announcePinUpdate", 5, {static_cast<uint32_t>(pin), 0}},
                    {"uiOperationB", 6, {0, 0, 0}},
                    {"uiOperationC", 7, {}},
                    {"uiOperationD", 8, {0}}});
}

}  // namespace

// A convention shows in the stack pointer around a call, which play does
// not measure.
constexpr const char* conventionNotInScripts =
    "a script's calls are made as the library declares them; only this check measures the stack around each";

// Both checks measure the same: only what they call differs.
Explanation conventionExplanation(const std::string& checks)
{
    // Only the opening statement comes from the caller; the rest of the text is shared, so an edit
    // here changes the explanation of both rows.
    return {checks,
            "A host built with Microsoft's compiler calls every operation as __stdcall; an operation of another "
            "convention leaves its arguments on the host's stack, and the host crashes at once or later.",
            "In mphost.exe every operation is called through a thunk that records the stack pointer before and after, "
            "from a stack aligned 4 mod 16 as Microsoft's compiler leaves it. Natively the check is skipped: the "
            "convention exists in 32-bit Windows only.",
            "Operations a host never calls.",
            "\"left its arguments on the stack\": an operation declared without MP_CALL (__stdcall), often in a "
            "class that does not use the interface's declaration."};
}

std::vector<CheckRow> conventionChecks()
{
    return {
        {"factory.calling-convention", "every operation of the factory is __stdcall", Scope::Factory, factoryConvention,
         conventionExplanation(
             "Every operation of the factory is __stdcall: it takes its own arguments off the stack."),
         conventionNotInScripts},
        {"module.calling-convention", "every operation of a module object is __stdcall", Scope::Module,
         moduleConvention, conventionExplanation("Every operation of an object of the module is __stdcall."),
         conventionNotInScripts,
         "an operation of the module is not __stdcall, or its objects cannot be created (module.calling-convention)"},
    };
}

}  // namespace mphost
