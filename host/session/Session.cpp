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

// For pin 3 named Gain this gives "pin 3 Gain"; a pin that was not found is shown by its number
// alone.
std::string pinLabel(int32_t pinId, const PinInfo* pin)
{
    return "pin " + std::to_string(pinId) + (pin != nullptr ? " " + pin->name : "");
}

}  // namespace

namespace {

// One play of a script: what it holds between statements (the objects by
// their names, the transmissions of the last call no expectation took yet,
// its answer, the first misfit found), and a function for each verb.
class Player {
public:
    Player(const Script& script, const MpLibrary& library, std::ostream& out, CallRecorder* recorder, bool headings)
        : script(script), library(library), factory(library.factory()), out(out), recorder(recorder), headings(headings)
    {
        for (const Statement& statement : script.statements) {
            width = std::max(width, statement.object.size());
        }
    }

    int play();

private:
    struct LiveObject {
        std::unique_ptr<ModuleObject> object;
        const ModuleInfo* module = nullptr;
        NonFiniteValues nonFiniteGiven;
    };
    // A statement of a verb; false ends the play as failed, the reason said.
    using Play = bool (Player::*)(const Statement& statement);
    struct VerbPlay {
        Statement::Verb verb;
        Play play;
    };
    static const VerbPlay verbPlays[];

    bool create(const Statement& statement);
    bool deliver(const Statement& statement);
    bool announce(const Statement& statement);
    bool query(const Statement& statement);
    bool buildInformation(const Statement& statement);
    bool addRef(const Statement& statement);
    bool release(const Statement& statement);
    bool pageHeap(const Statement& statement);
    bool failAllocation(const Statement& statement);
    bool getFactory(const Statement& statement);
    bool createRefused(const Statement& statement);
    bool expect(const Statement& statement);
    bool expectNothing(const Statement& statement);
    bool expectAnswer(const Statement& statement);

    // Makes a host call: shows its answer (a result code, or for addRef and
    // release a count) and what it transmitted, and keeps the first misfit.
    template <class Call>
    void hostCall(const Statement& statement, const Call& call, bool answersCount = false);
    void showTransmission(const std::string& object, const ModuleInfo& module, const Transmission& t,
                          const Statement& statement);
    void showHeading(const std::vector<std::string>& comments);
    std::string padded(const std::string& name) const { return name + std::string(width - name.size(), ' '); }
    std::string place(const Statement& statement) const
    {
        return script.file + ":" + std::to_string(statement.line) + ": ";
    }
    // The first misfit is the one said.
    void misfit(const std::string& why)
    {
        if (failure.empty()) {
            failure = why;
        }
    }
    bool said(const std::string& text)
    {
        out << text << "\n";
        return false;
    }

    const Script& script;
    const MpLibrary& library;
    mp::IMpFactory* factory;
    std::ostream& out;
    CallRecorder* recorder;
    bool headings;
    GuardedMemory buildBuffer{"the build text's buffer"};
    GuardedMemory versionMemory{"the version"};
    BuildTextHistory buildTexts;
    RecordingPinHost host;
    std::map<std::string, LiveObject> objects;
    size_t width = 0;
    bool anythingShown = false;
    std::vector<Transmission> pending;
    size_t nextPending = 0;
    int32_t lastAnswer = mp::MP_RESULT_OK;
    std::string failure;           // what a call did that no host accepts
    void* firstFactory = nullptr;  // what the first get-factory handed out
    bool failing = false;          // a fail-allocation holds for the next statement's calls only
};

const Player::VerbPlay Player::verbPlays[] = {
    {Statement::Verb::Create, &Player::create},
    {Statement::Verb::Deliver, &Player::deliver},
    {Statement::Verb::Set, &Player::deliver},
    {Statement::Verb::Announce, &Player::announce},
    {Statement::Verb::Query, &Player::query},
    {Statement::Verb::BuildInformation, &Player::buildInformation},
    {Statement::Verb::AddRef, &Player::addRef},
    {Statement::Verb::Release, &Player::release},
    {Statement::Verb::PageHeap, &Player::pageHeap},
    {Statement::Verb::FailAllocation, &Player::failAllocation},
    {Statement::Verb::GetFactory, &Player::getFactory},
    {Statement::Verb::CreateRefused, &Player::createRefused},
    {Statement::Verb::Expect, &Player::expect},
    {Statement::Verb::ExpectNothing, &Player::expectNothing},
    {Statement::Verb::ExpectAnswer, &Player::expectAnswer},
};

void Player::showHeading(const std::vector<std::string>& comments)
{
    if (headings && !comments.empty()) {
        out << (anythingShown ? "\n" : "");
        for (const std::string& comment : comments) {
            out << comment << "\n";
        }
    }
    anythingShown = true;
}

void Player::showTransmission(const std::string& object, const ModuleInfo& module, const Transmission& t,
                              const Statement& statement)
{
    const PinInfo* pin = module.findPin(t.pinId);
    out << padded(object) << "  -> " << pinLabel(t.pinId, pin) << "  "
        << (pin != nullptr ? formatValue(pin->kind, t.bytes) : formatValue(PinKind::Int, t.bytes));
    if (t.voice != 0) {
        out << " voice " << t.voice;
    }
    out << "\n";
    const std::string why = mphost::misfit(module, t);
    if (!why.empty()) {
        misfit(place(statement).append(object).append(" ").append(why));
    }
}

template <class Call>
void Player::hostCall(const Statement& statement, const Call& call, bool answersCount)
{
    const std::string& object = statement.object;
    host.transmissions.clear();
    out.flush();  // all that came before is shown, even if the call never returns
    const int32_t result = call();
    out << "  " << (answersCount ? std::to_string(result) : resultWord(result)) << "\n";
    const ModuleInfo* module = objects[object].module;
    if (module != nullptr) {
        for (Transmission& t : host.transmissions) {
            markNotGiven(*module, t, objects[object].nonFiniteGiven);
        }
        for (const Transmission& t : host.transmissions) {
            showTransmission(object, *module, t, statement);
        }
    }
    if (!answersCount && result != mp::MP_RESULT_OK && result != mp::MP_RESULT_FAIL &&
        result != mp::MP_RESULT_UNSUPPORTED) {
        misfit(place(statement) + object + " answered " + std::to_string(result) + ", not a result code");
    }
    const std::string references = hostReferencesMisfit(host.addRefCalls, host.releaseCalls);
    if (!references.empty()) {
        misfit(place(statement) + object + ": " + references);
    }
    pending = host.transmissions;
    nextPending = 0;
    lastAnswer = result;
}

bool Player::create(const Statement& statement)
{
    const std::string& name = statement.object;
    out << padded(name) << "  create \"" << statement.moduleId << "\"";
    objects[name].module = statement.module;
    objects[name].nonFiniteGiven.clear();
    hostCall(statement, [&]() {
        objects[name].object =
            std::make_unique<ModuleObject>(factory, utf8ToUtf16(statement.moduleId), &host, recorder);
        return mp::MP_RESULT_OK;
    });
    return true;
}

bool Player::deliver(const Statement& statement)
{
    const std::string& name = statement.object;
    ModuleObject& object = *objects[name].object;
    out << padded(name) << "  <- deliver  " << pinLabel(statement.pinId, statement.pin) << "  "
        << formatValue(statement.kind, statement.value);
    noteDelivered(*objects[name].module, statement.pinId, statement.value, objects[name].nonFiniteGiven);
    hostCall(statement, [&]() { return object.deliverBytes(statement.pinId, statement.value); });
    if (!pending.empty()) {
        misfit(place(statement) + name + " transmitted while it was given a value");
    }
    if (statement.verb == Statement::Verb::Set && failure.empty()) {
        out << padded(name) << "  <- announce " << pinLabel(statement.pinId, statement.pin);
        hostCall(statement, [&]() { return object.announce(statement.pinId); });
    }
    return true;
}

bool Player::announce(const Statement& statement)
{
    ModuleObject& object = *objects[statement.object].object;
    out << padded(statement.object) << "  <- announce " << pinLabel(statement.pinId, statement.pin);
    hostCall(statement, [&]() { return object.announce(statement.pinId); });
    return true;
}

bool Player::query(const Statement& statement)
{
    const std::string& name = statement.object;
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
    if (!why.empty()) {
        misfit(place(statement).append(name).append(" ").append(why));
    }
    if (lastAnswer != mp::MP_RESULT_OK || answered == nullptr || answered == stalePointer()) {
        return true;
    }
    const int32_t count = observed(
        recorder, [&] { return "release() of what queryInterface of " + name + " answered"; },
        [&] { return static_cast<mp::IMpUnknown*>(answered)->release(); });
    if (name != "factory") {
        ModuleObject& queried = *objects[name].object;
        const std::string released = releasedQueryMisfit(count, queried.held());
        if (count <= 0) {
            queried.forget();  // it says it destroyed itself
        }
        if (!released.empty()) {
            misfit(place(statement).append(name).append(" queryInterface: ").append(released));
        }
    }
    return true;
}

bool Player::buildInformation(const Statement& statement)
{
    BuildInformation information;
    out << padded(statement.object) << "  <- getBuildInformation capacity " << statement.capacity;
    hostCall(statement, [&]() {
        information = callBuildInformation(factory, statement.capacity, buildTexts.nextFill(), buildBuffer,
                                           versionMemory, recorder);
        return information.answer;
    });
    const std::vector<char16_t>& written = information.units;
    const auto end = std::find(written.begin(), written.end(), u'\0');
    out << padded(statement.object) << "  -> version " << information.version;
    if (end != written.end()) {
        out << ", text " << formatValue(PinKind::Text, textBytes(std::u16string(written.begin(), end)));
    }
    out << "\n";
    const std::string why = buildTexts.misfit(statement.capacity, written);
    if (!why.empty()) {
        misfit(place(statement) + "the factory's " + why);
    }
    return true;
}

bool Player::addRef(const Statement& statement)
{
    const std::string& name = statement.object;
    out << padded(name) << "  addref";
    if (name == "factory") {
        // Answers of no meaning: the factory stays whatever they are.
        hostCall(
            statement, [&]() { return countFactory(factory, true, recorder); }, true);
        return true;
    }
    ModuleObject& object = *objects[name].object;
    hostCall(
        statement, [&]() { return object.addRef(); }, true);
    return true;
}

bool Player::release(const Statement& statement)
{
    const std::string& name = statement.object;
    out << padded(name) << "  release";
    if (name == "factory") {
        hostCall(
            statement, [&]() { return countFactory(factory, false, recorder); }, true);
        return true;
    }
    // The object is gone once the script holds no reference; a count above
    // 0 leaves it usable.
    ModuleObject& object = *objects[name].object;
    hostCall(
        statement, [&]() { return object.release(); }, true);
    if (object.gone()) {
        objects.erase(name);
    }
    if (!pending.empty()) {
        misfit(place(statement) + name + " transmitted while it was released");
    }
    return true;
}

bool Player::pageHeap(const Statement& statement)
{
    if (!watch::available()) {
        return said(place(statement) + unwatched("page-heap"));
    }
    out << padded("") << "  the library's blocks from here on are made by the page heap\n";
    watch::usePageHeap(true);
    return true;
}

bool Player::failAllocation(const Statement& statement)
{
    if (!watch::available()) {
        return said(place(statement) + unwatched("fail-allocation"));
    }
    out << padded("") << "  the library's allocation " << statement.capacity << " in the next call fails\n";
    watch::failAllocation(static_cast<uint64_t>(statement.capacity));
    failing = true;
    return true;
}

bool Player::getFactory(const Statement& statement)
{
    out << padded(statement.object) << "  <- MP_GetFactory";
    void* answered = stalePointer();
    hostCall(statement, [&]() {
        return observed(
            recorder, [] { return std::string("MP_GetFactory"); }, [&] { return library.entry()(&answered); });
    });
    firstFactory = firstFactory != nullptr ? firstFactory : answered;
    const std::string why = sameFactoryMisfit(firstFactory, answered);
    if (!why.empty()) {
        misfit(place(statement) + "MP_GetFactory: " + why);
    }
    return true;
}

bool Player::createRefused(const Statement& statement)
{
    const std::u16string id = textUnits(statement.value);
    out << padded(statement.object) << "  <- createModuleInstance " << formatValue(PinKind::Text, statement.value)
        << " kind " << statement.objectKind << (statement.pinHost ? "" : " from a host without a pin host");
    RecordingPinHost withoutPinHost(false);
    Refusal refusal;
    hostCall(statement, [&]() {
        refusal =
            createExpectingRefusal(factory, id, statement.objectKind,
                                   statement.pinHost ? static_cast<mp::IMpUnknown*>(&host) : &withoutPinHost, recorder);
        return refusal.answer;
    });
    const std::string why = refusalMisfit(refusal.answer, refusal.out);
    if (!why.empty()) {
        misfit(place(statement) + "the factory " + why);
    }
    return true;
}

bool Player::expect(const Statement& statement)
{
    const std::string& name = statement.object;
    const Transmission expected{statement.pinId, statement.value, 0};
    const std::string wanted =
        pinLabel(statement.pinId, statement.pin) + "  " + formatValue(statement.kind, statement.value);
    if (nextPending >= pending.size()) {
        return said(place(statement) + "expected " + name + " to send " + wanted + ", but nothing more came");
    }
    const Transmission& came = pending[nextPending++];
    if (came != expected) {
        const PinInfo* pin = objects[name].module->findPin(came.pinId);
        return said(place(statement) + "expected " + name + " to send " + wanted + ", but it sent " +
                    pinLabel(came.pinId, pin) + "  " +
                    formatValue(pin != nullptr ? pin->kind : statement.kind, came.bytes));
    }
    return true;
}

bool Player::expectNothing(const Statement& statement)
{
    if (nextPending < pending.size()) {
        return said(place(statement) + "expected nothing more to be sent, but " + describe(pending[nextPending]) +
                    " came");
    }
    return true;
}

bool Player::expectAnswer(const Statement& statement)
{
    if (lastAnswer != statement.answer) {
        return said(place(statement) + "expected the answer " + resultWord(statement.answer) + ", but it was " +
                    resultWord(lastAnswer));
    }
    return true;
}

int Player::play()
{
    for (const Statement& statement : script.statements) {
        showHeading(statement.heading);
        const bool expectation = statement.verb == Statement::Verb::Expect ||
                                 statement.verb == Statement::Verb::ExpectNothing ||
                                 statement.verb == Statement::Verb::ExpectAnswer;
        // A fail-allocation armed before this statement holds for its calls
        // only.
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
        for (const VerbPlay& verbPlay : verbPlays) {
            if (verbPlay.verb == statement.verb && !(this->*verbPlay.play)(statement)) {
                return 1;
            }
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
    const int code = Player(script, library, out, recorder, headings).play();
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
    // What the library does to the heap as it unloads fails the script as it
    // fails validate's check.
    const std::string unloading = watch::takeFault();
    if (code == 0 && !unloading.empty()) {
        out << "after the script: " << unloading << "\n";
        return 1;
    }
    return code;
}

}  // namespace mphost
