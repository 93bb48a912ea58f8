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
    if (!ModuleModel::knows(module.id)) {
        c.skip("mphost has no model of \"" + module.id + "\"");
        return;
    }
    const Replay replay = c.engine().conformance(module);
    const std::unique_ptr<ModuleModel> hints = ModuleModel::forModule(module);
    const int storms = std::max(1, c.options.rounds / 100);
    for (int storm = 0; storm < storms; ++storm) {
        std::vector<Call> calls = {{Call::Verb::Create, Target::A}};
        for (Call call : stormCalls(c.random, module, -1, 100, hints.get())) {
            call.target = Target::A;
            calls.push_back(call);
        }
        if (!c.passes(calls, 1, replay)) {
            return;
        }
    }
}

}  // namespace

std::vector<CheckRow> conformanceChecks()
{
    return {
        {"module.conformance", "behaves as its model says, call for call", Scope::Module, conformance},
    };
}

}  // namespace mphost
