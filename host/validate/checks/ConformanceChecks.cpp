// Conformance: storms against an executable model of the module, for the
// modules that have one; the first call where library and model differ is
// reported.
#include "../ValidateOptions.h"
#include "Check.h"

namespace mphost {

namespace {

void conformance(CheckContext& c)
{
    const ModuleInfo& module = c.module();
    // Asked before engine(), which would load the library, so a module without a model is skipped
    // without needing it.
    if (!ModuleModel::knows(module.id)) {
        c.skip("mphost has no model of \"" + module.id + "\"");
        return;
    }
    const Replay replay = c.engine().conformance(module);
    const std::unique_ptr<ModuleModel> hints = ModuleModel::forModule(module);
    // One storm for each full hundred rounds, and at least one: 250 rounds give 2 storms, 50 give
    // 0, raised to 1.
    const int storms = std::max(1, c.options.rounds / 100);
    for (int storm = 0; storm < storms; ++storm) {
        std::vector<Call> calls = {{Call::Verb::Create, Target::A}};
        for (Call call : stormCalls(c.random, module, -1, 100, hints.get())) {
            // The list creates only object A, so each call is turned to it, whichever target it
            // was drawn for.
            call.target = Target::A;
            calls.push_back(call);
        }
        // The 1 keeps the creation out of the shrinking, since the other calls need its object.
        // The loop must end at the first failure: another failing storm would leave the message as
        // it is but overwrite the script, and the two would no longer belong together.
        if (!c.passes(calls, 1, replay)) {
            return;
        }
    }
}

}  // namespace

// The row leaves out the fields after the explanation, so a failure here does not close the
// module, and the check needs no process of its own.
std::vector<CheckRow> conformanceChecks()
{
    return {
        {"module.conformance", "behaves as its model says, call for call", Scope::Module, conformance,
         Explanation{
             std::string(
                 "The module behaves as its model says, call for call: every answer and every transmission the same."),
             std::string("A module that differs from what its description promises makes patches play differently from "
                         "what their users built."),
             std::string(
                 "Random calls are made on the module and on a model of it in mphost (the OLK modules have models; "
                 "other modules skip); the first difference fails the check, shrunk to the fewest calls."),
             std::string("Modules mphost has no model of: they are skipped."),
             std::string("\"the model sends ..., the library ...\": a trigger taken on any non-zero value, a recall "
                         "that does not send, a text that loses a unit, a bound off by one (a selector's last value "
                         "taken as out "
                         "of range).")}},
    };
}

}  // namespace mphost
