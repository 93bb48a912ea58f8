#include "CallEngine.h"

#include <algorithm>
#include <cstring>

#include "Session.h"

namespace mphost {

namespace {

// A call on an object that is not there: a shrinking left out its creation,
// or kept a call after its last release. Such calls fail no check.
class NoObject : public std::exception {};

// A replay whose calls do not all have their object fails nothing.
template <class Replaying>
std::string replayed(const Replaying& replaying)
{
    // Only NoObject becomes "no failure". Other exceptions, CreationFailed among them, pass
    // through to whoever runs the replay.
    try {
        return replaying();
    } catch (const NoObject&) {
        return "";
    }
}

}  // namespace

bool isResultCode(int32_t result)
{
    return result == mp::MP_RESULT_OK || result == mp::MP_RESULT_FAIL || result == mp::MP_RESULT_UNSUPPORTED;
}

Call Call::query(Target target, const mp::MpGuid& iid, int32_t expectedAnswer)
{
    Call call(Verb::Query, target);
    call.iid = iid;
    call.expectedAnswer = expectedAnswer;
    return call;
}

Call Call::buildInformation(int32_t capacity)
{
    // The capacity travels in the field that holds a pin number for Deliver and Announce; run and
    // line read it back from pinId.
    return Call(Verb::BuildInformation, Target::Factory, capacity);
}

Call Call::createRefused(const std::u16string& id, int32_t kind, bool pinHost, int32_t expectedAnswer)
{
    // The fields are reused: pinId carries the kind, and value carries the id as text bytes, which
    // run turns back into text units.
    Call call(Verb::CreateRefused, Target::Factory, kind, textBytes(id), expectedAnswer);
    call.pinHost = pinHost;
    return call;
}

Call Call::addRef(Target target)
{
    Call call(Verb::AddRef, target);
    // Without this flag replayExpected neither checks the count the call returns nor writes it
    // into the script.
    call.counted = true;
    return call;
}

Call Call::getFactory()
{
    return Call(Verb::GetFactory, Target::Factory);
}

Call Call::failAllocation(int32_t nth)
{
    return Call(Verb::FailAllocation, Target::Factory, nth);
}

Call Call::countedRelease(Target target)
{
    Call call(Verb::Release, target);
    call.counted = true;
    return call;
}

Driver::Driver(mp::IMpFactory* factory, const ModuleInfo* module, CallRecorder* recorder, EntryFunction entry)
    : factory(factory), module(module), recorder(recorder), entry(entry)
{
    if (recorder != nullptr) {
        // The recorder may have served an earlier driver, so it is emptied here and holds the
        // calls of this one only.
        recorder->clearRecord();
    }
    // Both hosts get the module before a call can create an object on them. The pointer is kept as
    // it is, and Create, Deliver and Announce dereference it, so it may be null only for replays
    // without those verbs.
    for (Slot& slot : slots) {
        slot.host.module = module;
    }
}

Outcome Driver::callLibrary(const Call& call, Slot& slot)
{
    Outcome outcome;
    switch (call.verb) {
    case Call::Verb::Create:
        slot.nonFiniteGiven.clear();
        try {
            slot.object = std::make_unique<ModuleObject>(factory, utf8ToUtf16(module->id), &slot.host, recorder);
        } catch (const CreationFailed& failure) {
            throw CreationFailed("after `" + line(call) + "`: " + failure.what(), failure.answered);
        }
        break;
    case Call::Verb::Deliver:
        outcome.answer = slot.object->deliverBytes(call.pinId, call.value);
        noteDelivered(*module, call.pinId, call.value, slot.nonFiniteGiven);
        break;
    case Call::Verb::Announce:
        outcome.answer = slot.object->announce(call.pinId);
        break;
    case Call::Verb::Release:
    case Call::Verb::AddRef:
        countReferences(call, slot, outcome);
        break;
    case Call::Verb::FailAllocation:
    case Call::Verb::PageHeap:
        break;
    case Call::Verb::GetFactory: {
        auto* out = static_cast<void**>(outMemory.place(sizeof(void*)));
        *out = stalePointer();
        outcome.answer = observed(
            recorder, [] { return std::string("MP_GetFactory"); }, [&] { return entry(out); });
        outcome.out = *out;
        outcome.earlier = firstFactory != nullptr ? firstFactory : outcome.out;
        firstFactory = outcome.earlier;
        break;
    }
    case Call::Verb::CreateRefused: {
        const Refusal refusal = createExpectingRefusal(
            factory, textUnits(call.value), call.pinId,
            call.pinHost ? static_cast<mp::IMpUnknown*>(&slot.host) : &hostWithoutPinHost, recorder);
        outcome.answer = refusal.answer;
        outcome.out = refusal.out;
        break;
    }
    case Call::Verb::Query:
        query(call, slot, outcome);
        break;
    case Call::Verb::BuildInformation: {
        // Each call's buffer holds the other pattern, in the order a
        // BuildTextHistory given these calls expects.
        BuildInformation information = callBuildInformation(factory, call.pinId, fillUnits[buildCalls++ % 2],
                                                            buildBuffer, versionMemory, recorder);
        outcome.answer = information.answer;
        outcome.units = std::move(information.units);
        outcome.version = information.version;
        break;
    }
    }
    return outcome;
}

void Driver::query(const Call& call, Slot& slot, Outcome& outcome)
{
    mp::IMpUnknown* object = call.target == Target::Factory ? static_cast<mp::IMpUnknown*>(factory)
                                                            : static_cast<mp::IMpUnknown*>(slot.object->get());
    const std::string on = call.target == Target::Factory ? "the factory" : objectName(call.target);
    auto* out = static_cast<void**>(outMemory.place(sizeof(void*)));
    *out = stalePointer();
    const mp::MpGuid* iid = sealedIid(iidMemory, call.iid);
    outcome.answer = observed(
        recorder, [&] { return "queryInterface(" + guidText(call.iid) + ") of " + on; },
        [&] { return object->queryInterface(iid, out); });
    outcome.out = *out;
    if (outcome.answer == mp::MP_RESULT_OK && outcome.out != nullptr && outcome.out != stalePointer()) {
        // The reference it added goes back at once.
        outcome.count = observed(
            recorder, [&] { return "release() of what queryInterface of " + on + " answered"; },
            [&] { return static_cast<mp::IMpUnknown*>(outcome.out)->release(); });
        outcome.released = call.target != Target::Factory;
        if (outcome.released) {
            outcome.held = slot.object->held();
            if (outcome.count <= 0) {
                // The object says it destroyed itself: nothing is left to give back.
                slot.object->forget();
                slot.object.reset();
            }
        }
    }
}

void Driver::countReferences(const Call& call, Slot& slot, Outcome& outcome)
{
    if (call.target == Target::Factory) {
        outcome.count = countFactory(factory, call.verb == Call::Verb::AddRef, recorder);
        return;
    }
    outcome.count = call.verb == Call::Verb::AddRef ? slot.object->addRef() : slot.object->release();
    outcome.held = slot.object->held();
    if (slot.object->gone()) {
        slot.object.reset();
    }
}

Outcome Driver::run(const Call& call)
{
    if (call.target == Target::Both) {
        Call onA = call;
        onA.target = Target::A;
        run(onA);
        Call onB = call;
        onB.target = Target::B;
        return run(onB);
    }
    if (recorder != nullptr) {
        recorder->recordLine(line(call));
    }
    if (call.verb == Call::Verb::PageHeap) {
        watch::usePageHeap(true);
        return Outcome();
    }
    if (call.verb == Call::Verb::FailAllocation) {
        watch::failAllocation(static_cast<uint64_t>(std::max(call.pinId, 1)));
        failing = true;
        return Outcome();
    }
    // An allocation set to fail fails in this call or not at all.
    struct Disarm {
        bool& failing;
        ~Disarm()
        {
            if (failing) {
                watch::failAllocation(0);
                failing = false;
            }
        }
    } disarm{failing};
    Slot& slot = slots[call.target == Target::B ? 1 : 0];
    if (call.target != Target::Factory && call.verb != Call::Verb::Create && !slot.object) {
        throw NoObject();
    }
    slot.host.transmissions.clear();
    Outcome outcome = callLibrary(call, slot);
    outcome.sent = slot.host.transmissions;
    for (Transmission& t : outcome.sent) {
        if (module != nullptr) {
            markNotGiven(*module, t, slot.nonFiniteGiven);
        }
    }
    return outcome;
}

std::string Driver::line(const Call& call) const
{
    const std::string name = call.target == Target::Both ? "a" : objectName(call.target);
    switch (call.verb) {
    case Call::Verb::Create:
        // For a call on both, only Create writes a line for each object; the other verbs on an
        // object name just a. Replays that need a line for b pass a call whose target is B.
        return call.target == Target::Both ? "create a \"" + module->id + "\"\ncreate b \"" + module->id + "\""
                                           : "create " + name + " \"" + module->id + "\"";
    case Call::Verb::Deliver:
        return "deliver " + name + " " + scriptPin(*module, call.pinId) + " " +
               scriptValue(*module, call.pinId, call.value);
    case Call::Verb::Announce:
        return "announce " + name + " " + scriptPin(*module, call.pinId);
    case Call::Verb::Release:
        return "release " + (call.target == Target::Factory ? std::string("factory") : name);
    case Call::Verb::AddRef:
        return "addref " + (call.target == Target::Factory ? std::string("factory") : name);
    case Call::Verb::GetFactory:
        return "get-factory";
    case Call::Verb::FailAllocation:
        return "fail-allocation " + std::to_string(call.pinId);
    case Call::Verb::PageHeap:
        return "page-heap";
    case Call::Verb::CreateRefused:
        return "create-refused " + kindInfo(PinKind::Text).literal(call.value) + " kind " + std::to_string(call.pinId) +
               (call.pinHost ? "" : " without-pin-host");
    case Call::Verb::Query:
        return "query " + (call.target == Target::Factory ? std::string("factory") : name) + " " + guidText(call.iid);
    case Call::Verb::BuildInformation:
        return "build-information " + std::to_string(call.pinId);
    }
    return "";
}

void Driver::expectations(Target target, const Call& call, const Outcome& expected,
                          std::vector<std::string>& script) const
{
    // These verbs are scripted by their answer alone; the pointer or text they produce gets no
    // line.
    if (call.verb == Call::Verb::Query || call.verb == Call::Verb::BuildInformation) {
        script.push_back("expect answer " + resultWord(expected.answer));
        return;
    }
    if (call.verb != Call::Verb::Deliver && call.verb != Call::Verb::Announce) {
        return;
    }
    // One line for each expected transmission in order, then "expect nothing" to close the list,
    // then the answer. A call expected to send two values thus yields four lines.
    for (const Transmission& t : expected.sent) {
        script.push_back("expect " + objectName(target) + " " + scriptPin(*module, t.pinId) + " " +
                         scriptValue(*module, t.pinId, t.bytes));
    }
    script.push_back("expect nothing");
    script.push_back("expect answer " + resultWord(expected.answer));
}

std::string Driver::difference(const Outcome& one, const Outcome& other, const std::string& oneName,
                               const std::string& otherName) const
{
    // The answer is compared first, so a wrong one hides differences in what was sent. Counts and
    // pointers of the Outcomes take no part.
    if (one.answer != other.answer) {
        return oneName + " answers " + resultWord(one.answer) + ", " + otherName + " " + resultWord(other.answer);
    }
    // Runs to the longer list so that a missing or extra transmission at the end shows too. If one
    // sent a single value and the other the same and a second, index 1 reads "nothing more"
    // against that second one.
    for (size_t i = 0; i < std::max(one.sent.size(), other.sent.size()); ++i) {
        if (i < one.sent.size() && i < other.sent.size() && one.sent[i] == other.sent[i]) {
            continue;
        }
        return std::string(oneName)
            .append(" sends ")
            .append(shown(one.sent, i))
            .append(", ")
            .append(otherName)
            .append(" ")
            .append(shown(other.sent, i));
    }
    return "";
}

std::string Driver::shown(const std::vector<Transmission>& sent, size_t i) const
{
    if (i >= sent.size()) {
        return i == 0 ? "nothing" : "nothing more";
    }
    // A transmission may name a pin the module does not have; its kind is then unknown, so the
    // value is described without one.
    const PinInfo* pin = module->findPin(sent[i].pinId);
    return "pin " + std::to_string(sent[i].pinId) + (pin != nullptr ? " " + pin->name : "") + " " +
           (pin != nullptr ? formatValue(pin->kind, sent[i].bytes) : describe(sent[i]));
}

Replay Engine::storm(const ModuleInfo& module) const
{
    // The Replay carries its own copy of the engine and may outlive this one, but it refers to the
    // module, which has to live as long as the Replay does. The same holds for the three below.
    return [engine = *this, &module](const std::vector<Call>& calls, std::vector<std::string>* script) {
        return replayed([&] { return engine.replayStorm(module, calls, script); });
    };
}

Replay Engine::conformance(const ModuleInfo& module) const
{
    return [engine = *this, &module](const std::vector<Call>& calls, std::vector<std::string>* script) {
        return replayed([&] { return engine.replayConformance(module, calls, script); });
    };
}

Replay Engine::differential(const ModuleInfo& module) const
{
    return [engine = *this, &module](const std::vector<Call>& calls, std::vector<std::string>* script) {
        return replayed([&] { return engine.replayDifferential(module, calls, script); });
    };
}

Replay Engine::expected(const ModuleInfo* module) const
{
    return [engine = *this, module](const std::vector<Call>& calls, std::vector<std::string>* script) {
        return replayed([&] { return engine.replayExpected(module, calls, script); });
    };
}

std::string Engine::replayStorm(const ModuleInfo& module, const std::vector<Call>& calls,
                                std::vector<std::string>* script) const
{
    Driver driver(factory, &module, recorder, entry);
    for (const Call& call : calls) {
        // Written before the call runs, so when a check fails or the call throws, the script ends
        // with the call at fault.
        if (script != nullptr) {
            script->push_back(driver.line(call));
        }
        const Outcome outcome = driver.run(call);
        // Written out only for a failure: long values make long lines.
        const auto what = [&] { return "after `" + driver.line(call) + "`: "; };
        if (call.verb == Call::Verb::Deliver || call.verb == Call::Verb::Announce) {
            if (!isResultCode(outcome.answer)) {
                return what() + "the answer " + std::to_string(outcome.answer) + " is not a result code";
            }
        }
        // Only an Announce may make the module send. After any other verb, creation and release
        // included, a single transmission is a failure.
        if (call.verb != Call::Verb::Announce && !outcome.sent.empty()) {
            return what() + "it sent " + describe(outcome.sent[0]);
        }
        for (const Transmission& t : outcome.sent) {
            // There is no model here, so a transmission is judged only by whether it fits the
            // module's description, not by whether its value is right.
            const std::string why = misfit(module, t);
            if (!why.empty()) {
                return what().append("it ").append(why);
            }
        }
        // Only a's host is looked at, after each call, so a reference miscount is reported at the
        // call where it first shows.
        const std::string references =
            hostReferencesMisfit(driver.host(Target::A).addRefCalls, driver.host(Target::A).releaseCalls);
        if (!references.empty()) {
            return what() + references;
        }
    }
    return "";
}

std::string Engine::replayConformance(const ModuleInfo& module, const std::vector<Call>& calls,
                                      std::vector<std::string>* script) const
{
    Driver driver(factory, &module, recorder, entry);
    // The model is made new along with the driver, so both start without any delivered values and
    // stay in step call by call.
    std::unique_ptr<ModuleModel> model = ModuleModel::forModule(module);
    for (const Call& call : calls) {
        if (script != nullptr) {
            script->push_back(driver.line(call));
        }
        const Outcome outcome = driver.run(call);
        Outcome expected;
        if (call.verb == Call::Verb::Deliver) {
            // An empty value reaches the model as size 0 with a null pointer.
            expected.answer = model->deliver(call.pinId, static_cast<int32_t>(call.value.size()),
                                             call.value.empty() ? nullptr : call.value.data());
        } else if (call.verb == Call::Verb::Announce) {
            expected.answer = model->announce(call.pinId, expected.sent);
        } else {
            // The model has no say on other verbs, so the library's own answer is taken as
            // expected and cannot differ. The expected list of transmissions stays empty, so
            // anything sent still counts as a difference.
            expected.answer = outcome.answer;
        }
        if (script != nullptr) {
            // The script gets what the model expects, not what the library did, so a failing
            // replay leaves a script that states the wanted behaviour.
            driver.expectations(Target::A, call, expected, *script);
        }
        const std::string difference = driver.difference(expected, outcome, "the model", "the library");
        if (!difference.empty()) {
            return "after `" + driver.line(call) + "`: " + difference;
        }
    }
    return "";
}

std::string Engine::replayDifferential(const ModuleInfo& module, const std::vector<Call>& calls,
                                       std::vector<std::string>* script) const
{
    Driver driver(factory, &module, recorder, entry);
    for (const Call& call : calls) {
        // Calls on one side only and creations are carried out but not compared, and their Outcome
        // is dropped. They can put the two objects in different situations before the shared
        // calls.
        if (call.target != Target::Both || call.verb == Call::Verb::Create) {
            if (script != nullptr) {
                script->push_back(driver.line(call));
            }
            driver.run(call);
            continue;
        }
        Call onA = call;
        onA.target = Target::A;
        Call onB = call;
        onB.target = Target::B;
        if (script != nullptr) {
            script->push_back(driver.line(onA));
        }
        const Outcome a = driver.run(onA);
        if (script != nullptr) {
            script->push_back(driver.line(onB));
        }
        const Outcome b = driver.run(onB);
        if (script != nullptr) {
            // What a did becomes the expectation for b; no expectation is written for a, as
            // neither side is known to be right.
            driver.expectations(Target::B, onB, a, *script);
        }
        const std::string difference = driver.difference(a, b, "a", "b");
        if (!difference.empty()) {
            return "after `" + driver.line(onA) + "` and the same on b: " + difference;
        }
    }
    return "";
}

std::string Engine::replayExpected(const ModuleInfo* module, const std::vector<Call>& calls,
                                   std::vector<std::string>* script) const
{
    // Driver and history are made together for one replay: the driver alternates its fill patterns
    // from its first build-information call, and the history relies on that order.
    Driver driver(factory, module, recorder, entry);
    BuildTextHistory history;
    for (const Call& call : calls) {
        if (script != nullptr) {
            script->push_back(driver.line(call));
        }
        const Outcome outcome = driver.run(call);
        const bool counts = call.counted && (call.verb == Call::Verb::AddRef || call.verb == Call::Verb::Release);
        // PageHeap and FailAllocation count as answering too. Their Outcome keeps its default
        // answer, so such calls have to expect just that.
        const bool answers =
            call.verb != Call::Verb::Create && call.verb != Call::Verb::Release && call.verb != Call::Verb::AddRef;
        if (script != nullptr) {
            if (call.verb == Call::Verb::Deliver || call.verb == Call::Verb::Announce) {
                script->push_back("expect nothing");
            }
            if (answers) {
                script->push_back("expect answer " + resultWord(call.expectedAnswer));
            } else if (counts) {
                // The script takes the number the host holds after the call, not the one the
                // library returned. If the library says 3 while 2 are held, the script expects 2.
                script->push_back("expect answer " + std::to_string(outcome.held));
            }
        }
        // Written out only for a failure: long values make long lines.
        const auto what = [&] { return "after `" + driver.line(call) + "`: "; };
        // No call in this replay is meant to make the module send, whatever its verb.
        if (!outcome.sent.empty()) {
            return what() + "it sent " + describe(outcome.sent[0]);
        }
        std::string why;
        // The checks form one chain and the first that applies is used, so a wrong answer is
        // reported by itself and the pointers or text of that call are not examined.
        if (answers && outcome.answer != call.expectedAnswer) {
            why = "it answered " + resultWord(outcome.answer) + ", expected " + resultWord(call.expectedAnswer);
        } else if (counts && outcome.count != outcome.held) {
            why = "it answered the count " + std::to_string(outcome.count) + ", where the host holds " +
                  std::to_string(outcome.held) + (outcome.held == 1 ? " reference" : " references");
        } else if (call.verb == Call::Verb::Query) {
            const void* queried = call.target == Target::Factory ? static_cast<const void*>(factory)
                                                                 : static_cast<const void*>(driver.object(call.target));
            // The count comes before the pointer: if giving back the queried reference already
            // went wrong, that is the complaint, and the pointer is not judged.
            why = outcome.released ? releasedQueryMisfit(outcome.count, outcome.held) : "";
            if (why.empty()) {
                why = queryMisfit(outcome.answer, outcome.out, queried);
            }
        } else if (call.verb == Call::Verb::BuildInformation) {
            why = history.misfit(call.pinId, outcome.units);
        } else if (call.verb == Call::Verb::CreateRefused) {
            why = refusalMisfit(outcome.answer, outcome.out);
            // This check words its finding without a subject, so "it" is added, but not to an
            // empty result, which has to stay empty to mean success.
            why = why.empty() ? "" : "it " + std::move(why);
        } else if (call.verb == Call::Verb::GetFactory) {
            why = sameFactoryMisfit(outcome.earlier, outcome.out);
        }
        // Looked at last, so a more direct complaint wins. The host belongs to the slot and not to
        // the object, so its counts can still be read after a last release.
        if (why.empty() && call.target != Target::Factory) {
            why = hostReferencesMisfit(driver.host(call.target).addRefCalls, driver.host(call.target).releaseCalls);
        }
        if (!why.empty()) {
            return what() + why;
        }
    }
    return "";
}

mp::MpGuid randomGuid(Random& random)
{
    mp::MpGuid guid{};
    const Bytes bytes = random.bytes(16);
    // Copies raw bytes over the whole structure, so the 16 here, the 16 drawn above and the size
    // of MpGuid have to agree.
    std::memcpy(&guid, bytes.data(), 16);
    return guid;
}

Bytes stormValue(Random& random, PinKind kind)
{
    // Some values ignore the pin's kind on purpose: empty, 0 to 8 bytes, an odd length from 1 to
    // 39, or an even length from 10000 to 19998. The rest are drawn as the kind prescribes.
    if (random.chance(25)) {
        const uint32_t shape = random.below(4);
        if (shape == 0) {
            return {};
        }
        if (shape == 1) {
            return random.bytes(random.below(9));
        }
        if (shape == 2) {
            return random.bytes(size_t{2} * random.below(20) + 1);  // odd
        }
        return random.bytes(size_t{2} * (5000 + random.below(5000)));  // very long text
    }
    return kindInfo(kind).random(random);
}

std::vector<Call> stormCalls(Random& random, const ModuleInfo& module, int32_t held, int count,
                             const ModuleModel* model)
{
    std::vector<Call> calls;
    // Without pins there is nothing to pick from: the loop below would index an empty list.
    if (module.pins.empty()) {
        return calls;
    }
    // A delivery and its announcement are added together, so the list can end one longer than
    // count: at 9 of 10 a pair makes 11. A count of zero or less gives an empty list.
    while (static_cast<int>(calls.size()) < count) {
        const PinInfo& pin = module.pins[random.below(static_cast<uint32_t>(module.pins.size()))];
        const uint32_t shape = random.below(100);
        // The pin numbered held is announced but never delivered to here, so it keeps the value it
        // had before these calls. A negative held means no pin is set aside.
        if (shape < 25 || pin.number == held) {
            const int32_t number = held >= 0 && random.chance(40) ? held : pin.number;
            calls.push_back({Call::Verb::Announce, Target::Both, number});
            continue;
        }
        Bytes value = model != nullptr ? model->valueFor(pin.number, random) : kindInfo(pin.kind).random(random);
        // Without a model, half of the Bool and Int draws are replaced by small values, a single
        // byte 0 or 1 and a number from 0 to 15, which are more likely to repeat or to match a
        // case in the module.
        if (model == nullptr && pin.kind == PinKind::Bool && random.chance(50)) {
            value = {static_cast<uint8_t>(random.below(2))};
        } else if (model == nullptr && pin.kind == PinKind::Int && random.chance(50)) {
            value = intBytes(static_cast<int32_t>(random.below(16)));
        }
        calls.push_back({Call::Verb::Deliver, Target::Both, pin.number, value});
        // For a pin that is not held, shapes 0 to 24 only announce, 25 to 84 deliver and announce,
        // and 85 to 99 only deliver, which leaves values waiting while other pins are called.
        if (shape < 85) {
            calls.push_back({Call::Verb::Announce, Target::Both, pin.number});
        }
    }
    return calls;
}

}  // namespace mphost
