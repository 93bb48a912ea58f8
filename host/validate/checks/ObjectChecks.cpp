// Module objects as objects: their references and identity, the pin numbers
// they answer, and their silence outside announcements.
#include "../../session/Session.h"
#include "../ValidateOptions.h"
#include "Check.h"

namespace mphost {

namespace {

// The start of a complaint about one pin, for example "pin 3 Name, which the description says is"
// and then the kind, so that the reader sees the number and the promise side by side.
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
    // The judge gives back an empty text for a call that fits and the complaint for one that does
    // not. It is also used to write the script, and then script is not null.
    return judgedReplay(c,
                        [&c](const Driver& driver, const Call& call, const Outcome& outcome,
                             std::vector<std::string>* script) -> std::string {
                            const ModuleInfo& module = c.module();
                            // Null when the number is not in the description; the complaint below
                            // needs the pin's name and kind, so it is made for described pins
                            // alone.
                            const PinInfo* pin = module.findPin(call.pinId);
                            // Written before the answer is judged, so that the script has the
                            // expectation for the failing delivery too.
                            if (call.verb == Call::Verb::Deliver && script != nullptr) {
                                script->push_back("expect answer OK");
                            }
                            if (call.verb == Call::Verb::Deliver && outcome.answer == mp::MP_RESULT_FAIL &&
                                pin != nullptr) {
                                return described(*pin) + ": the module answers FAIL to a delivery of that kind";
                            }
                            // Transmissions are judged after an announce; for other calls the loop
                            // runs over an empty list, and module.silent-outside-announce is the
                            // check that looks at those. The list chosen here is a temporary,
                            // which the range-for keeps alive until the loop ends.
                            for (const Transmission& t :
                                 call.verb == Call::Verb::Announce ? outcome.sent : std::vector<Transmission>()) {
                                const std::string why = misfit(module, t);
                                // Looked up by the number that was sent, not the one announced:
                                // announcing one pin may make the module send another. It is null
                                // for a number outside the description, hence the wording below.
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
    // Four rounds on one object, so that a rule which compares a value with the one before it also
    // runs. Integer pins get 0, 1, 2 and 3 in turn.
    for (int round = 0; round < 4; ++round) {
        for (const PinInfo& pin : module.pins) {
            // Values a module's rules act on: triggers on, small numbers in
            // turn, texts at random.
            Bytes value = kindInfo(pin.kind).random(c.random);
            // Replaces the random value with true, since a rule started by a trigger would not run
            // on a false one.
            if (pin.kind == PinKind::Bool) {
                value = {1};
            } else if (pin.kind == PinKind::Int) {
                value = intBytes(round);
            }
            calls.push_back({Call::Verb::Deliver, Target::A, pin.number, value});
        }
        // A second loop, not part of the first: if each pin were announced right after its
        // delivery, a rule on the first pin would run before the later pins had this round's
        // values.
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
    // The host's count goes 1 on creation, 2 with the addRef and back to 1, which shows simple
    // counting to work before any query is made.
    std::vector<Call> calls = {
        {Call::Verb::Create, Target::A}, Call::addRef(Target::A), Call::countedRelease(Target::A)};
    // The first two name interfaces that exist but belong to other objects, so a module that
    // accepts any identifier it has heard of is caught. The eight random ones catch a module that
    // accepts everything.
    std::vector<mp::MpGuid> refused = {mp::MP_IID_FACTORY, mp::MP_IID_PIN_HOST};
    for (int i = 0; i < 8; ++i) {
        refused.push_back(randomGuid(c.random));
    }
    // These carry no answer of their own and so are expected to succeed, unlike the refused ones
    // below, which state UNSUPPORTED.
    for (const mp::MpGuid& iid : {mp::MP_IID_UNKNOWN, mp::MP_IID_USER_INTERFACE}) {
        calls.push_back(Call::query(Target::A, iid));
    }
    for (const mp::MpGuid& iid : refused) {
        calls.push_back(Call::query(Target::A, iid, mp::MP_RESULT_UNSUPPORTED));
    }
    // Counts again after the queries: 2, 1, then 0. A query that added a reference too many or too
    // few shifts these answers. The last release takes the object's final reference, so no
    // separate Release call follows.
    calls.push_back(Call::addRef(Target::A));
    calls.push_back(Call::countedRelease(Target::A));
    calls.push_back(Call::countedRelease(Target::A));
    c.passes(calls, 1, c.engine().expected(&c.module()));
}

// Calls that must all be refused or pass in silence, replayed so that a
// failure leaves a script.
void expectQuietly(CheckContext& c, const std::vector<Call>& calls)
{
    // Here the whole judgement is the engine's expectation for the module, together with any
    // answer a call states for itself.
    c.passes(calls, 1, c.engine().expected(&c.module()));
}

void undescribedPinsFail(CheckContext& c)
{
    // The extremes find range tests that look at one end only: a test of n < count alone lets
    // -1000 through to an index, and INT32_MIN cannot be negated.
    std::vector<int32_t> numbers = {INT32_MIN, INT32_MAX, -1000, 1000};
    // These 129 numbers find mistakes next to the described pins, such as a range one too long,
    // and gaps between them. With the 4 above and the 64 random ones below there are 197
    // candidates.
    for (int32_t n = -64; n <= 64; ++n) {
        numbers.push_back(n);
    }
    for (int i = 0; i < 64; ++i) {
        // The cast lets the random numbers be negative as well as positive. A number drawn twice
        // is simply tried twice.
        numbers.push_back(static_cast<int32_t>(c.random.next()));
    }
    std::vector<Call> calls = {{Call::Verb::Create, Target::A}};
    for (int32_t n : numbers) {
        // Described numbers are dropped here, since FAIL would be the wrong answer for them. In a
        // module with pins 0 to 4, -1 and 5 are still tried.
        if (c.module().findPin(n) == nullptr) {
            // Both calls are tried for each number because a module may refuse one and accept the
            // other. They run on a single object, so a refused call must also leave it fit for the
            // next.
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
    // Fifty rounds of changing values without one announce: a module with 3 pins gets 150
    // deliveries between its creation and its release. An announce added here would permit sending
    // and defeat the check.
    for (int round = 0; round < 50; ++round) {
        for (const PinInfo& pin : c.module().pins) {
            calls.push_back({Call::Verb::Deliver, Target::A, pin.number, stormValue(c.random, pin.kind)});
        }
    }
    // The release belongs to the check, because a module may send its last values from its
    // destructor.
    calls.push_back({Call::Verb::Release, Target::A});
    expectQuietly(c, calls);
}

}  // namespace

// The order of the rows matters: module.pins-as-described comes first because its failure closes
// the module to later checks, which take the description as true. The text after its explanation
// is the reason given for those skipped checks; the other rows have none.
std::vector<CheckRow> objectChecks()
{
    return {
        {"module.pins-as-described", "every pin takes and sends values of the kind the description says", Scope::Module,
         pinsAsDescribed,
         Explanation{
             std::string(
                 "Every pin of the description takes a delivery of its kind, and every value the module sends fits the "
                 "description: a pin it may send, a boolean of one byte 0 or 1, a text of an even size, a float that "
                 "is a "
                 "number unless the host delivered it NaN or infinity."),
             std::string("A host lays out its pins from the description; a module that does not fit it sends values "
                         "the host reads as something else."),
             std::string("An object is created, every pin given a value of its kind and announced, with the rules on; "
                         "every transmission is held to the description."),
             std::string("Values sent only after sequences this check does not make; module.storm and "
                         "module.conformance make more."),
             std::string(
                 "\"sent pin N, which the description says it only reads\": a pin number off by one, or the "
                 "description wrong. \"a text of an odd size\": a byte count taken from a C text. \"bytes at a null "
                 "pointer\": a size given with a null pointer, a value not made before it was sent. A module "
                 "that does not fit has its later checks skipped. \"the module answers FAIL to a delivery of "
                 "that kind\": it answers FAIL to a delivery of a pin it describes; take every kind the "
                 "description says. \"sent float pin N NaN, which no value the host delivered to it held\": a "
                 "division by zero, or a value read before it was set; a NaN or infinity the module was given it "
                 "may pass on.")},
         nullptr,
         "the module does not fit its description, or its objects cannot be created (module.pins-as-described)"},
        {"module.references", "reference counting and queryInterface", Scope::Module, references,
         Explanation{
             std::string("An object's addRef and release answer the count of the references the host holds, "
                         "queryInterface answers the object's identifiers with itself and adds a reference, "
                         "and refuses others, leaving out null."),
             std::string("A host keeps an object as long as it holds a reference; a count that goes wrong "
                         "frees the object under the host, or leaks it."),
             std::string("addRef, queryInterface and release are called in sequences, each answer held to the "
                         "references the host holds."),
             std::string("A count that goes wrong only across threads."),
             std::string(
                 "\"answered 0\" while the host holds references: a release that frees too early. \"answered "
                 "the count\" one too high: the count before the release answered (return the count after it). A "
                 "queryInterface that does not addRef: the reference it hands out is not counted. \"left out "
                 "set\" on a refusal: set *out = nullptr first. \"called addRef on the host\": a module keeps "
                 "its host without a reference, and never calls its addRef or release. \"answered OK, expected "
                 "UNSUPPORTED\" for an identifier of no interface: a list of identifiers it refuses, where it must "
                 "answer only the ones it has.")}},
        {"module.undescribed-pins-fail", "pin numbers outside the description answer FAIL", Scope::Module,
         undescribedPinsFail,
         Explanation{
             std::string("Deliveries and announces of pin numbers outside the description answer FAIL."),
             std::string("A host may deliver to pins a newer description has; a module that answers OK for them hides "
                         "that it ignored the value."),
             std::string(
                 "Pin numbers around and between the described ones, negative and large, are delivered and announced."),
             std::string("Pin numbers no host uses."),
             std::string("\"answered OK\": a switch with a default that answers OK; answer FAIL for unknown pins.")}},
        {"module.silent-outside-announce", "nothing transmitted on creation, delivery or destruction", Scope::Module,
         silentOutsideAnnounce,
         Explanation{std::string("Nothing is transmitted while the object is created, given a delivery, or destroyed: "
                                 "only an announce may send."),
                     std::string("A host does not expect a transmission inside a delivery; one there re-enters the "
                                 "host while it is updating its own pins."),
                     std::string("Every pin is delivered without an announce, and objects are created and released; "
                                 "any transmission in them fails the check."),
                     std::string("Transmissions from a thread of the library's own at other times."),
                     std::string("\"transmitted\" in deliverPinValue: the module acts on a delivery at once; keep the "
                                 "value and act on the announce.")}},
    };
}

}  // namespace mphost
