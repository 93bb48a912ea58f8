// Module objects as objects: their references and identity, the pin numbers
// they answer, and their silence outside announcements.
#include "../../session/Session.h"
#include "../ValidateOptions.h"
#include "Check.h"

namespace mphost {

namespace {

// Each described pin takes a value of its kind and every value sent fits
// its description: all pins are given values, then all announced, so that
// the module's rules run. A module that does not fit cannot be checked
// further.
void pinsAsDescribed(CheckContext& c)
{
    const ModuleInfo& module = c.module();
    const auto described = [](const PinInfo& pin) {
        return "pin " + std::to_string(pin.number) + " " + pin.name + ", which the description says is " +
               kindName(pin.kind);
    };
    Driver driver(c.factory(), &module, c.recorder());
    driver.run({Call::Verb::Create, Target::A});
    for (int round = 0; round < 4 && !c.failed(); ++round) {
        for (const PinInfo& pin : module.pins) {
            // Values a module's rules act on: triggers on, small numbers in
            // turn, texts at random.
            Bytes value = kindInfo(pin.kind).random(c.random);
            if (pin.kind == PinKind::Bool) {
                value = {1};
            } else if (pin.kind == PinKind::Int) {
                value = intBytes(round);
            }
            if (driver.run({Call::Verb::Deliver, Target::A, pin.number, value}).answer == mp::MP_RESULT_FAIL) {
                c.fail(described(pin) + ": the module answers FAIL to a delivery of that kind");
                break;
            }
        }
        for (const PinInfo& pin : module.pins) {
            for (const Transmission& t : driver.run({Call::Verb::Announce, Target::A, pin.number}).sent) {
                const std::string why = misfit(module, t);
                const PinInfo* sent = module.findPin(t.pinId);
                if (!why.empty() && !c.failed()) {
                    c.fail((sent != nullptr ? described(*sent) : std::string("an undescribed pin")) +
                           ": after `announce a " + pin.name + "` the module " + why);
                }
            }
        }
    }
    if (c.failed()) {
        c.closeModule("the module does not fit its description (module.pins-as-described)");
    }
}

void references(CheckContext& c)
{
    RecordingPinHost host;
    void* out = nullptr;
    const std::u16string id = utf8ToUtf16(c.module().id);
    const int32_t result = observed(
        c.recorder(), [] { return std::string("createModuleInstance of a GUI module"); },
        [&] { return c.factory()->createModuleInstance(id.c_str(), mp::MP_KIND_GUI, &host, &out); });
    if (!c.expect(result == mp::MP_RESULT_OK && out != nullptr,
                  "createModuleInstance answered " + resultWord(result))) {
        return;
    }
    auto* object = static_cast<mp::IMpUnknown*>(out);
    const auto count = [&](const char* name, int32_t (MP_CALL mp::IMpUnknown::*operation)()) {
        return observed(
            c.recorder(), [name] { return std::string(name); }, [&] { return (object->*operation)(); });
    };
    c.expect(count("addRef()", &mp::IMpUnknown::addRef) == 2, "the new object did not hold exactly one reference");
    c.expect(count("release()", &mp::IMpUnknown::release) == 1, "release did not answer the count");
    std::vector<Call> queries = {Call::query(Target::A, mp::MP_IID_UNKNOWN),
                                 Call::query(Target::A, mp::MP_IID_USER_INTERFACE)};
    for (const mp::MpGuid& refused : {mp::MP_IID_FACTORY, mp::MP_IID_PIN_HOST}) {
        queries.push_back(Call::query(Target::A, refused, mp::MP_RESULT_UNSUPPORTED));
    }
    for (int i = 0; i < 8; ++i) {
        queries.push_back(Call::query(Target::A, randomGuid(c.random), mp::MP_RESULT_UNSUPPORTED));
    }
    for (const Call& query : queries) {
        void* answered = stalePointer();
        const int32_t answer = observed(
            c.recorder(), [&] { return "queryInterface(" + guidText(query.iid) + ")"; },
            [&] { return object->queryInterface(&query.iid, &answered); });
        const std::string why = answer != query.expectedAnswer ? "answered " + resultWord(answer) + ", expected " +
                                                                     resultWord(query.expectedAnswer)
                                                               : queryMisfit(answer, answered, object);
        c.expect(why.empty(), "queryInterface(" + guidText(query.iid) + ") " + why);
        if (answer == mp::MP_RESULT_OK && answered != nullptr && answered != stalePointer()) {
            c.expect(count("release()", &mp::IMpUnknown::release) == 1,
                     "queryInterface did not add exactly one reference");
        }
    }
    c.expect(count("addRef()", &mp::IMpUnknown::addRef) == 2, "a refused queryInterface changed the count");
    c.expect(count("release()", &mp::IMpUnknown::release) == 1, "release did not answer the count");
    c.expect(count("release()", &mp::IMpUnknown::release) == 0, "the last release did not answer 0");
    c.expect(host.addRefCalls == 0 && host.releaseCalls == 0, "the module called addRef or release on the host");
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
         pinsAsDescribed},
        {"module.references", "reference counting and queryInterface", Scope::Module, references},
        {"module.undescribed-pins-fail", "pin numbers outside the description answer FAIL", Scope::Module,
         undescribedPinsFail},
        {"module.silent-outside-announce", "nothing transmitted on creation, delivery or destruction", Scope::Module,
         silentOutsideAnnounce},
    };
}

}  // namespace mphost
