// A storm of any calls a host might make on one object, each transmission
// held against the description.
#include "../ValidateOptions.h"
#include "Check.h"

namespace mphost {

namespace {

void storm(CheckContext& c)
{
    const ModuleInfo& module = c.module();
    std::vector<Call> calls = {{Call::Verb::Create, Target::A}};
    for (int call = 0; call < c.options.rounds; ++call) {
        const bool undescribed = module.pins.empty() || c.random.chance(3);
        const PinInfo* pin =
            undescribed ? nullptr : &module.pins[c.random.below(static_cast<uint32_t>(module.pins.size()))];
        const int32_t pinId = pin != nullptr ? pin->number : static_cast<int32_t>(c.random.next());
        if (c.random.chance(55)) {
            calls.push_back({Call::Verb::Deliver, Target::A, pinId,
                             stormValue(c.random, pin != nullptr ? pin->kind : PinKind::Int)});
        } else {
            calls.push_back({Call::Verb::Announce, Target::A, pinId});
        }
    }
    calls.push_back({Call::Verb::Release, Target::A});
    c.passes(calls, 1, c.engine().storm(module));
}

}  // namespace

std::vector<CheckRow> stormChecks()
{
    return {
        {"module.storm", "random storm of deliveries and announces (--rounds calls)", Scope::Module, storm,
         Explanation{
             std::string("A random storm of deliveries and announces on one object, each transmission held to the "
                         "description."),
             std::string("Hosts make calls in orders no test foresees; a module that crashes or sends values that do "
                         "not fit in some order fails there in a user's hands."),
             std::string(
                 "--rounds calls (2000) of random deliveries (values of every kind, sizes and pins described or not) "
                 "and announces, from --seed; a failure is shrunk to the fewest calls that still fail."),
             std::string("Orders that need more calls than --rounds, or values the generator does not make."),
             std::string("The failure says which call and what came; replay its reproducer to see it.")}},
    };
}

}  // namespace mphost
