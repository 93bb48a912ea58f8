// A storm of any calls a host might make on one object, each transmission
// held against the description.
#include "../ValidateOptions.h"
#include "Check.h"

namespace mphost {

namespace {

// Makes one sequence of calls, its length set by the rounds option, and hands it to the engine's
// storm judge, which is given the module so that it can hold transmissions to the description.
void storm(CheckContext& c)
{
    // The sequence is complete before the first call is made, so the calls do not depend on what
    // the module answers, and a failing sequence can be shrunk and replayed.
    c.passes(stormOn(c, c.options.rounds), 1, c.engine().storm(c.module()));
}

}  // namespace

// The number of calls quoted in the row's text is the option's default; the check itself reads the
// option.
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
             std::string("The failure says which call and what came; replay its reproducer to see it. \"not a result "
                         "code\": a function that answers bool or a count where the format wants OK, FAIL or "
                         "UNSUPPORTED.")}},
    };
}

}  // namespace mphost
