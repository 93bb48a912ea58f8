// Module objects as objects: their references and identity, the pin numbers
// they answer, and their silence outside announcements.
#include "../../session/Session.h"
#include "../ValidateOptions.h"
#include "Check.h"

namespace mphost {

namespace {

std::string described(const PinInfo& pin)
{
    return "pin " + std::to_string(pin.number) + " " + pin.name + ", which the description says is " +
           kindName(pin.kind);
}

// Each delivery answers OK and each transmission fits its pin's description;
// the script states the answers, and play holds transmissions to the
// description by itself.
Replay asDescribed(CheckContext& c)
{
    return judgedReplay(c,
                        [&c](const Driver& driver, const Call& call, const Outcome& outcome,
                             std::vector<std::string>* script) -> std::string {
                            const ModuleInfo& module = c.module();
                            const PinInfo* pin = module.findPin(call.pinId);
                            if (call.verb == Call::Verb::Deliver && script != nullptr) {
                                script->push_back("expect answer OK");
                            }
                            if (call.verb == Call::Verb::Deliver && outcome.answer == mp::MP_RESULT_FAIL &&
                                pin != nullptr) {
                                return described(*pin) + ": the module answers FAIL to a delivery of that kind";
                            }
                            for (const Transmission& t :
                                 call.verb == Call::Verb::Announce ? outcome.sent : std::vector<Transmission>()) {
                                const std::string why = misfit(module, t);
                                const PinInfo* sent = module.findPin(t.pinId);
                                if (!why.empty()) {
                                    return (sent != nullptr ? described(*sent) : std::string("an undescribed pin")) +
                                           ": after `" + driver.line(call) + "` the module " + why;
                                }
                            }
                            return "";
                        });
}

// Each described pin takes a value of its kind and every value sent fits
// its description: all pins are given values, then all announced, so that
// the module's rules run. A module that does not fit cannot be checked
// further (its row closes the module).
void pinsAsDescribed(CheckContext& c)
{
    const ModuleInfo& module = c.module();
    std::vector<Call> calls = {{Call::Verb::Create, Target::A}};
    for (int round = 0; round < 4; ++round) {
        for (const PinInfo& pin : module.pins) {
            // Values a module's rules act on: triggers on, small numbers in
            // turn, texts at random.
            Bytes value = kindInfo(pin.kind).random(c.random);
            if (pin.kind == PinKind::Bool) {
                value = {1};
            } else if (pin.kind == PinKind::Int) {
                value = intBytes(round);
            }
            calls.push_back({Call::Verb::Deliver, Target::A, pin.number, value});
        }
        for (const PinInfo& pin : module.pins) {
            calls.push_back({Call::Verb::Announce, Target::A, pin.number});
        }
    }
    c.passes(calls, 1, asDescribed(c));
}

// Counts held to the references the host holds, around queries that each
// add one reference (given back at once) or refuse and add none.
void references(CheckContext& c)
{
    std::vector<Call> calls = {
        {Call::Verb::Create, Target::A}, Call::addRef(Target::A), Call::countedRelease(Target::A)};
    std::vector<mp::MpGuid> refused = {mp::MP_IID_FACTORY, mp::MP_IID_PIN_HOST};
    for (int i = 0; i < 8; ++i) {
        refused.push_back(randomGuid(c.random));
    }
    for (const mp::MpGuid& iid : {mp::MP_IID_UNKNOWN, mp::MP_IID_USER_INTERFACE}) {
        calls.push_back(Call::query(Target::A, iid));
    }
    for (const mp::MpGuid& iid : refused) {
        calls.push_back(Call::query(Target::A, iid, mp::MP_RESULT_UNSUPPORTED));
    }
    calls.push_back(Call::addRef(Target::A));
    calls.push_back(Call::countedRelease(Target::A));
    calls.push_back(Call::countedRelease(Target::A));
    c.passes(calls, 1, c.engine().expected(&c.module()));
}

// Calls that must all be refused or pass in silence, replayed so that a
// failure leaves a script.
void expectQuietly(CheckContext& c, const std::vector<Call>& calls)
{
    c.passes(calls, 1, c.engine().expected(&c.module()));
}

void undescribedPinsFail(CheckContext& c)
{
    std::vector<int32_t> numbers = {INT32_MIN, INT32_MAX, -1000, 1000};
    for (int32_t n = -64; n <= 64; ++n) {
        numbers.push_back(n);
    }
    for (int i = 0; i < 64; ++i) {
        numbers.push_back(static_cast<int32_t>(c.random.next()));
    }
    std::vector<Call> calls = {{Call::Verb::Create, Target::A}};
    for (int32_t n : numbers) {
        if (c.module().findPin(n) == nullptr) {
            calls.push_back({Call::Verb::Deliver, Target::A, n, {1, 0, 0, 0}, mp::MP_RESULT_FAIL});
            calls.push_back({Call::Verb::Announce, Target::A, n, {}, mp::MP_RESULT_FAIL});
        }
    }
    calls.push_back({Call::Verb::Release, Target::A});
    expectQuietly(c, calls);
}

void silentOutsideAnnounce(CheckContext& c)
{
    std::vector<Call> calls = {{Call::Verb::Create, Target::A}};
    for (int round = 0; round < 50; ++round) {
        for (const PinInfo& pin : c.module().pins) {
            calls.push_back({Call::Verb::Deliver, Target::A, pin.number, stormValue(c.random, pin.kind)});
        }
    }
    calls.push_back({Call::Verb::Release, Target::A});
    expectQuietly(c, calls);
}

}  // namespace

std::vector<CheckRow> objectChecks()
{
    return {
        {"module.pins-as-described", "every pin takes and sends values of the kind the description says", Scope::Module,
         pinsAsDescribed, nullptr,
         "the module does not fit its description, or its objects cannot be created (module.pins-as-described)"},
        {"module.references", "reference counting and queryInterface", Scope::Module, references},
        {"module.undescribed-pins-fail", "pin numbers outside the description answer FAIL", Scope::Module,
         undescribedPinsFail},
        {"module.silent-outside-announce", "nothing transmitted on creation, delivery or destruction", Scope::Module,
         silentOutsideAnnounce},
    };
}

}  // namespace mphost
