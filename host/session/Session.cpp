// Playing session scripts against a library.
#include "Session.h"

#include <algorithm>
#include <map>
#include <memory>

#include "../calls/MpTestHost.h"
#include "../format/FormatRules.h"
#include "../process/ProcessState.h"
#include "HostWorkers.h"

namespace mphost {

namespace {

// Why a statement that needs the allocation watch cannot run here.
std::string unwatched(const char* command)
{
    return std::string(command) +
           " needs allocations watched, which this mphost does not: " + watch::unavailableReason();
}

std::string pinLabel(int32_t pinId, const PinInfo* pin)
{
    return "pin " + std::to_string(pinId) + (pin != nullptr ? " " + pin->name : "");
}

}  // namespace

namespace {

int playStatements(const Script& script, const MpLibrary& library, std::ostream& out, CallRecorder* recorder,
                   bool headings)
{
    mp::IMpFactory* factory = library.factory();
    GuardedMemory buildBuffer("the build text's buffer");
    GuardedMemory versionMemory("the version");
    BuildTextHistory buildTexts;
    RecordingPinHost host;
    struct LiveObject {
        std::unique_ptr<ModuleObject> object;
        const ModuleInfo* module = nullptr;
        NonFiniteValues nonFiniteGiven;
    };
    std::map<std::string, LiveObject> objects;
    size_t width = 0;
    bool anythingShown = false;
    const auto showHeading = [&](const std::vector<std::string>& comments) {
        if (headings && !comments.empty()) {
            out << (anythingShown ? "\n" : "");
            for (const std::string& comment : comments) {
                out << comment << "\n";
            }
        }
        anythingShown = true;
    };
    for (const Statement& statement : script.statements) {
        width = std::max(width, statement.object.size());
    }
    const auto padded = [width](const std::string& name) { return name + std::string(width - name.size(), ' '); };
    // The transmissions of the last host call that no expectation took yet,
    // and its answer.
    std::vector<Transmission> pending;
    size_t nextPending = 0;
    int32_t lastAnswer = mp::MP_RESULT_OK;
    std::string failure;           // what a call did that no host accepts
    void* firstFactory = nullptr;  // what the first get-factory handed out
    const auto place = [&](const Statement& statement) {
        return script.file + ":" + std::to_string(statement.line) + ": ";
    };
    // A call's answer is a result code, or for addRef and release a count.
    const auto hostCall = [&](const Statement& statement, const auto& call, bool answersCount = false) {
        const std::string& object = statement.object;
        host.transmissions.clear();
        out.flush();  // all that came before is shown, even if the call never returns
        const int32_t result = call();
        out << "  " << (answersCount ? std::to_string(result) : resultWord(result)) << "\n";
        const ModuleInfo* module = objects[object].module;
        for (Transmission& t : host.transmissions) {
            if (module != nullptr) {
                markNotGiven(*module, t, objects[object].nonFiniteGiven);
            }
        }
        for (const Transmission& t : module != nullptr ? host.transmissions : std::vector<Transmission>()) {
            const PinInfo* pin = module->findPin(t.pinId);
            out << padded(object) << "  -> " << pinLabel(t.pinId, pin) << "  "
                << (pin != nullptr ? formatValue(pin->kind, t.bytes) : formatValue(PinKind::Int, t.bytes));
            if (t.voice != 0) {
                out << " voice " << t.voice;
            }
            out << "\n";
            const std::string why = misfit(*module, t);
            if (failure.empty() && !why.empty()) {
                failure = place(statement).append(object).append(" ").append(why);
            }
        }
        if (failure.empty() && !answersCount && result != mp::MP_RESULT_OK && result != mp::MP_RESULT_FAIL &&
            result != mp::MP_RESULT_UNSUPPORTED) {
            failure = place(statement) + object + " answered " + std::to_string(result) + ", not a result code";
        }
        const std::string references = hostReferencesMisfit(host.addRefCalls, host.releaseCalls);
        if (failure.empty() && !references.empty()) {
            failure = place(statement) + object + ": " + references;
        }
        pending = host.transmissions;
        nextPending = 0;
        lastAnswer = result;
    };

    // A fail-allocation holds for the next statement's calls only.
    bool failing = false;
    for (const Statement& statement : script.statements) {
        showHeading(statement.heading);
        const std::string& name = statement.object;
        const bool expectation = statement.verb == Statement::Verb::Expect ||
                                 statement.verb == Statement::Verb::ExpectNothing ||
                                 statement.verb == Statement::Verb::ExpectAnswer;
        struct Disarm {
            bool& failing;
            bool armedHere;
            ~Disarm()
            {
                if (failing && !armedHere) {
                    watch::failAllocation(0);
                    failing = false;
                }
            }
        } disarm{failing, expectation || statement.verb == Statement::Verb::FailAllocation ||
                              statement.verb == Statement::Verb::PageHeap};
        if (recorder != nullptr) {
            recorder->setPlace(script.file + ":" + std::to_string(statement.line));
        }
        switch (statement.verb) {
        case Statement::Verb::Create: {
            out << padded(name) << "  create \"" << statement.moduleId << "\"";
            objects[name].module = statement.module;
            objects[name].nonFiniteGiven.clear();
            hostCall(statement, [&]() {
                objects[name].object =
                    std::make_unique<ModuleObject>(factory, utf8ToUtf16(statement.moduleId), &host, recorder);
                return mp::MP_RESULT_OK;
            });
            break;
        }
        case Statement::Verb::Deliver:
        case Statement::Verb::Set: {
            ModuleObject& object = *objects[name].object;
            out << padded(name) << "  <- deliver  " << pinLabel(statement.pinId, statement.pin) << "  "
                << formatValue(statement.kind, statement.value);
            noteDelivered(*objects[name].module, statement.pinId, statement.value, objects[name].nonFiniteGiven);
            hostCall(statement, [&]() { return object.deliverBytes(statement.pinId, statement.value); });
            if (failure.empty() && !pending.empty()) {
                failure = place(statement) + name + " transmitted while it was given a value";
            }
            if (statement.verb == Statement::Verb::Set && failure.empty()) {
                out << padded(name) << "  <- announce " << pinLabel(statement.pinId, statement.pin);
                hostCall(statement, [&]() { return object.announce(statement.pinId); });
            }
            break;
        }
        case Statement::Verb::Announce: {
            ModuleObject& object = *objects[name].object;
            out << padded(name) << "  <- announce " << pinLabel(statement.pinId, statement.pin);
            hostCall(statement, [&]() { return object.announce(statement.pinId); });
            break;
        }
        case Statement::Verb::Query: {
            mp::IMpUnknown* object = name == "factory" ? static_cast<mp::IMpUnknown*>(factory)
                                                       : static_cast<mp::IMpUnknown*>(objects[name].object->get());
            out << padded(name) << "  <- queryInterface " << guidText(statement.iid);
            void* answered = stalePointer();
            GuardedMemory iidMemory("the interface identifier");
            const mp::MpGuid* iid = sealedIid(iidMemory, statement.iid);
            hostCall(statement, [&]() {
                return observed(
                    recorder, [&] { return "queryInterface(" + guidText(statement.iid) + ") of " + name; },
                    [&] { return object->queryInterface(iid, &answered); });
            });
            const std::string why = queryMisfit(lastAnswer, answered, object);
            if (failure.empty() && !why.empty()) {
                failure = place(statement).append(name).append(" ").append(why);
            }
            if (lastAnswer == mp::MP_RESULT_OK && answered != nullptr && answered != stalePointer()) {
                const int32_t count = observed(
                    recorder, [&] { return "release() of what queryInterface of " + name + " answered"; },
                    [&] { return static_cast<mp::IMpUnknown*>(answered)->release(); });
                if (name != "factory") {
                    ModuleObject& queried = *objects[name].object;
                    const std::string released = releasedQueryMisfit(count, queried.held());
                    if (count <= 0) {
                        queried.forget();  // it says it destroyed itself
                    }
                    if (failure.empty() && !released.empty()) {
                        failure = place(statement).append(name).append(" queryInterface: ").append(released);
                    }
                }
            }
            break;
        }
        case Statement::Verb::BuildInformation: {
            BuildInformation information;
            out << padded(name) << "  <- getBuildInformation capacity " << statement.capacity;
            hostCall(statement, [&]() {
                information = callBuildInformation(factory, statement.capacity, buildTexts.nextFill(), buildBuffer,
                                                   versionMemory, recorder);
                return information.answer;
            });
            const int32_t version = information.version;
            const std::vector<char16_t>& written = information.units;
            const auto end = std::find(written.begin(), written.end(), u'\0');
            out << padded(name) << "  -> version " << version;
            if (end != written.end()) {
                out << ", text " << formatValue(PinKind::Text, textBytes(std::u16string(written.begin(), end)));
            }
            out << "\n";
            const std::string why = buildTexts.misfit(statement.capacity, written);
            if (failure.empty() && !why.empty()) {
                failure = place(statement) + "the factory's " + why;
            }
            break;
        }
        case Statement::Verb::AddRef:
        case Statement::Verb::Release:
            if (name == "factory") {
                // Answers of no meaning: the factory stays whatever they are.
                const bool adds = statement.verb == Statement::Verb::AddRef;
                out << padded(name) << (adds ? "  addref" : "  release");
                hostCall(
                    statement, [&]() { return countFactory(factory, adds, recorder); }, true);
                break;
            }
            if (statement.verb == Statement::Verb::AddRef) {
                ModuleObject& object = *objects[name].object;
                out << padded(name) << "  addref";
                hostCall(
                    statement, [&]() { return object.addRef(); }, true);
                break;
            }
            {
                // The object is gone once the script holds no reference; a
                // count above 0 leaves it usable.
                ModuleObject& object = *objects[name].object;
                out << padded(name) << "  release";
                hostCall(
                    statement, [&]() { return object.release(); }, true);
                if (object.gone()) {
                    objects.erase(name);
                }
                if (failure.empty() && !pending.empty()) {
                    failure = place(statement) + name + " transmitted while it was released";
                }
                break;
            }
        case Statement::Verb::PageHeap:
            if (!watch::available()) {
                out << place(statement) << unwatched("page-heap") << "\n";
                return 1;
            }
            out << padded("") << "  the library's blocks from here on are made by the page heap\n";
            watch::usePageHeap(true);
            break;
        case Statement::Verb::FailAllocation:
            if (!watch::available()) {
                out << place(statement) << unwatched("fail-allocation") << "\n";
                return 1;
            }
            out << padded("") << "  the library's allocation " << statement.capacity << " in the next call fails\n";
            watch::failAllocation(static_cast<uint64_t>(statement.capacity));
            failing = true;
            break;
        case Statement::Verb::GetFactory: {
            out << padded(name) << "  <- MP_GetFactory";
            void* answered = stalePointer();
            hostCall(statement, [&]() {
                return observed(
                    recorder, [] { return std::string("MP_GetFactory"); }, [&] { return library.entry()(&answered); });
            });
            firstFactory = firstFactory != nullptr ? firstFactory : answered;
            const std::string why = sameFactoryMisfit(firstFactory, answered);
            if (failure.empty() && !why.empty()) {
                failure = place(statement) + "MP_GetFactory: " + why;
            }
            break;
        }
        case Statement::Verb::CreateRefused: {
            const std::u16string id = textUnits(statement.value);
            out << padded(name) << "  <- createModuleInstance " << formatValue(PinKind::Text, statement.value)
                << " kind " << statement.objectKind << (statement.pinHost ? "" : " from a host without a pin host");
            RecordingPinHost withoutPinHost(false);
            Refusal refusal;
            hostCall(statement, [&]() {
                refusal = createExpectingRefusal(
                    factory, id, statement.objectKind,
                    statement.pinHost ? static_cast<mp::IMpUnknown*>(&host) : &withoutPinHost, recorder);
                return refusal.answer;
            });
            const std::string why = refusalMisfit(refusal.answer, refusal.out);
            if (failure.empty() && !why.empty()) {
                failure = place(statement) + "the factory " + why;
            }
            break;
        }
        case Statement::Verb::Expect: {
            const Transmission expected{statement.pinId, statement.value, 0};
            const std::string wanted =
                pinLabel(statement.pinId, statement.pin) + "  " + formatValue(statement.kind, statement.value);
            if (nextPending >= pending.size()) {
                out << place(statement) << "expected " << name << " to send " << wanted << ", but nothing more came\n";
                return 1;
            }
            const Transmission& came = pending[nextPending++];
            if (came != expected) {
                const PinInfo* pin = objects[name].module->findPin(came.pinId);
                out << place(statement) << "expected " << name << " to send " << wanted << ", but it sent "
                    << pinLabel(came.pinId, pin) << "  "
                    << formatValue(pin != nullptr ? pin->kind : statement.kind, came.bytes) << "\n";
                return 1;
            }
            break;
        }
        case Statement::Verb::ExpectNothing:
            if (nextPending < pending.size()) {
                out << place(statement) << "expected nothing more to be sent, but " << describe(pending[nextPending])
                    << " came\n";
                return 1;
            }
            break;
        case Statement::Verb::ExpectAnswer:
            if (lastAnswer != statement.answer) {
                out << place(statement) << "expected the answer " << resultWord(statement.answer) << ", but it was "
                    << resultWord(lastAnswer) << "\n";
                return 1;
            }
            break;
        }
        if (failure.empty()) {
            const std::string change = takeCallFault();
            if (!change.empty()) {
                failure = place(statement) + change;
            }
        }
        if (!failure.empty()) {
            out << failure << "\n";
            return 1;
        }
    }
    // The objects the script still holds are released, as a host closing
    // them does, and validate's replays do: what their releases do to the
    // heap is seen. What is read only at the end of a check is read at the
    // end of a script.
    objects.clear();
    checkpointCalls("the script's calls");
    const std::string change = takeCallFault();
    if (!change.empty()) {
        out << change << "\n";
        return 1;
    }
    showHeading(script.closingComments);
    out << "all expectations met\n";
    return 0;
}

}  // namespace

int playScript(const Script& script, const std::string& libraryPath, std::ostream& out, CallRecorder* recorder,
               bool headings)
{
    if (recorder != nullptr) {
        recorder->setPlace(script.file);
    }
    MpLibrary library(libraryPath, recorder);
    const int code = playStatements(script, library, out, recorder, headings);
    // The library's end as validate's children meet it: the modules the
    // script created, made again on the host's threads.
    std::vector<const ModuleInfo*> created;
    for (const Statement& statement : script.statements) {
        if (statement.verb == Statement::Verb::Create && statement.module != nullptr &&
            std::find(created.begin(), created.end(), statement.module) == created.end()) {
            created.push_back(statement.module);
        }
    }
    unloadAsAHostDoes([&] { return library.factory(); }, created, recorder, [&] { library.unload(); });
    return code;
}

}  // namespace mphost
