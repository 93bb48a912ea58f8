// The calls a check makes, as data: replayed on objects of a module (or on
// the factory), written as session lines, shrunk to the fewest that still
// fail. Every check that drives calls goes through here, so that each
// failure can leave a script that `mphost play` replays.
#pragma once

#include <climits>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../base/Random.h"
#include "../calls/CallObserver.h"
#include "../calls/MpTestHost.h"
#include "../format/FormatRules.h"
#include "../format/ModuleModels.h"
#include "../format/PinDescription.h"

namespace mphost {

// What a call is made on. Differential checks run two objects of one module
// side by side; a call on Both goes to a, then to b.
enum class Target { A, B, Both, Factory };

struct Call {
    enum class Verb {
        Create,
        Deliver,
        Announce,
        Release,
        Query,
        BuildInformation,
        CreateRefused,
        AddRef,
        GetFactory,
        FailAllocation,  // the library's pinId-th allocation in the next call fails
        PageHeap,        // the library's blocks from now on are made by the page heap
    };

    Call(Verb verb, Target target, int32_t pinId = 0, Bytes value = {}, int32_t expectedAnswer = mp::MP_RESULT_OK)
        : verb(verb), target(target), pinId(pinId), value(std::move(value)), expectedAnswer(expectedAnswer)
    {}
    static Call query(Target target, const mp::MpGuid& iid, int32_t expectedAnswer = mp::MP_RESULT_OK);
    static Call buildInformation(int32_t capacity);
    // A creation the factory must refuse with `expectedAnswer`: an id it
    // does not know, a kind other than GUI, or a host without a pin host.
    static Call createRefused(const std::u16string& id, int32_t kind, bool pinHost, int32_t expectedAnswer);
    // addRef and release whose answers are held to the references the
    // host holds.
    static Call addRef(Target target);
    static Call countedRelease(Target target);
    // The library's entry, which must hand out the same factory every time.
    static Call getFactory();
    // The library's `nth` allocation (from 1) in the next call fails.
    static Call failAllocation(int32_t nth);

    Verb verb;
    Target target;
    int32_t pinId;     // deliver, announce; the capacity of build information; the kind of a refused creation
    Bytes value;       // deliver; the id of a refused creation, UTF-16
    mp::MpGuid iid{};  // query
    // The answer a host must get, where a check says so.
    int32_t expectedAnswer = mp::MP_RESULT_OK;
    bool pinHost = true;   // a refused creation: whether the host offers its pin host
    bool counted = false;  // addRef, release: the answer is a count to hold to the host's
};

// What one call answered and what the host saw.
struct Outcome {
    int32_t answer = mp::MP_RESULT_OK;
    std::vector<Transmission> sent;
    void* out = nullptr;                // query: what the library left in out
    int32_t version = unstoredVersion;  // build information
    std::vector<char16_t> units;        // build information: the buffer after the call
    // addRef, release, and the release of what a query of an object handed
    // out: the count answered, and the references the host holds after it.
    int32_t count = 0;
    int32_t held = 0;
    bool released = false;    // a query: what it handed out was released
    void* earlier = nullptr;  // get-factory: what the first one handed out
};

bool isResultCode(int32_t result);

// Runs calls on the factory and on up to two objects of one module, each
// with a host of its own; each call's session line goes to the recorder
// first, for a reproducer when the process dies in it.
class Driver {
public:
    // The entry, when given, is the one get-factory calls.
    Driver(mp::IMpFactory* factory, const ModuleInfo* module, CallRecorder* recorder, EntryFunction entry = nullptr);

    Outcome run(const Call& call);
    const RecordingPinHost& host(Target target) const { return slots[target == Target::B ? 1 : 0].host; }
    // The object of a or b, or null.
    const mp::IMpUserInterface* object(Target target) const
    {
        const Slot& slot = slots[target == Target::B ? 1 : 0];
        return slot.object != nullptr ? slot.object->get() : nullptr;
    }

    // The session line of a call (two lines for a creation of both).
    std::string line(const Call& call) const;
    // The lines a script states after a call: each transmission, nothing
    // more, the answer.
    void expectations(Target target, const Call& call, const Outcome& expected, std::vector<std::string>& script) const;
    // How two outcomes of the same call differ, or "".
    std::string difference(const Outcome& one, const Outcome& other, const std::string& oneName,
                           const std::string& otherName) const;

    static std::string objectName(Target target) { return target == Target::B ? "b" : "a"; }

private:
    std::string shown(const std::vector<Transmission>& sent, size_t i) const;

    struct Slot {
        RecordingPinHost host;  // outlives its object
        std::unique_ptr<ModuleObject> object;
        NonFiniteValues nonFiniteGiven;  // what its deliveries held
    };
    // The call made on its slot's object or the factory.
    Outcome callLibrary(const Call& call, Slot& slot);
    void query(const Call& call, Slot& slot, Outcome& outcome);
    void countReferences(const Call& call, Slot& slot, Outcome& outcome);

    mp::IMpFactory* factory;
    const ModuleInfo* module;
    CallRecorder* recorder;
    EntryFunction entry;
    void* firstFactory = nullptr;  // what the first get-factory handed out
    size_t buildCalls = 0;         // the build-information calls so far
    bool failing = false;          // an allocation of the next call is set to fail
    Slot slots[2];
    // What the library is handed ends where an inaccessible page begins.
    GuardedMemory outMemory{"out"};
    GuardedMemory iidMemory{"the interface identifier"};
    GuardedMemory versionMemory{"the version"};
    GuardedMemory buildBuffer{"the build text's buffer"};
    RecordingPinHost hostWithoutPinHost{false};
};

// Replays calls and answers how they fail ("" when they do not); with a
// script, also writes the calls and what a host must see as session lines.
using Replay = std::function<std::string(const std::vector<Call>& calls, std::vector<std::string>* script)>;

// The replays of the checks, each on a fresh driver.
class Engine {
public:
    Engine(mp::IMpFactory* factory, CallRecorder* recorder, EntryFunction entry = nullptr)
        : factory(factory), recorder(recorder), entry(entry)
    {}

    // One object: every answer a result code, no delivery sending anything,
    // every transmission fitting the description.
    std::string replayStorm(const ModuleInfo& module, const std::vector<Call>& calls,
                            std::vector<std::string>* script) const;
    // One object against the model of its module.
    std::string replayConformance(const ModuleInfo& module, const std::vector<Call>& calls,
                                  std::vector<std::string>* script) const;
    // Two objects; calls on Both go to both, and b must do what a does.
    std::string replayDifferential(const ModuleInfo& module, const std::vector<Call>& calls,
                                   std::vector<std::string>* script) const;
    // Calls that must send nothing (on the factory, or on objects of the
    // module when given): each answers what the call expects, queries
    // follow the rules of identity, build information those of the format
    // and the same text cut at every capacity.
    std::string replayExpected(const ModuleInfo* module, const std::vector<Call>& calls,
                               std::vector<std::string>* script) const;

    // The same, each as a Replay of this engine.
    Replay storm(const ModuleInfo& module) const;
    Replay conformance(const ModuleInfo& module) const;
    Replay differential(const ModuleInfo& module) const;
    Replay expected(const ModuleInfo* module) const;

private:
    mp::IMpFactory* factory;
    CallRecorder* recorder;
    EntryFunction entry;
};

// An identifier of 16 random bytes.
mp::MpGuid randomGuid(Random& random);

// A value of the pin's own kind, or something else a host might send.
Bytes stormValue(Random& random, PinKind kind);

// Calls well formed for each kind (no sizes whose meaning the format leaves
// open) on Both, the way hosts call: mostly a delivery and at once an
// announce of the same pin, now and then one of the two alone. `held` is
// never delivered and often announced. A model, when given, picks values its
// rules act on.
std::vector<Call> stormCalls(Random& random, const ModuleInfo& module, int32_t held, int count,
                             const ModuleModel* model = nullptr);

// Delta debugging: the fewest items (after the first `fixed`) that still
// make `fails` true, within a budget of trials.
template <class Item, class Predicate>
std::vector<Item> shrink(const std::vector<Item>& all, size_t fixed, const Predicate& fails, int budget)
{
    const std::vector<Item> head(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(fixed));
    std::vector<Item> items(all.begin() + static_cast<std::ptrdiff_t>(fixed), all.end());
    const auto joined = [&head](const std::vector<Item>& part) {
        std::vector<Item> result = head;
        result.insert(result.end(), part.begin(), part.end());
        return result;
    };
    size_t parts = 2;
    int trials = 0;
    while (items.size() >= 2 && trials < budget) {
        const size_t chunk = (items.size() + parts - 1) / parts;
        bool reduced = false;
        for (size_t start = 0; start < items.size() && trials < budget; start += chunk) {
            std::vector<Item> rest(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(start));
            rest.insert(rest.end(), items.begin() + static_cast<std::ptrdiff_t>(std::min(start + chunk, items.size())),
                        items.end());
            ++trials;
            if (fails(joined(rest))) {
                items = rest;
                parts = std::max<size_t>(parts - 1, 2);
                reduced = true;
                break;
            }
        }
        if (!reduced) {
            if (parts >= items.size()) {
                break;
            }
            parts = std::min(parts * 2, items.size());
        }
    }
    if (items.size() == 1 && trials < budget && fails(joined({}))) {
        items.clear();
    }
    return joined(items);
}

}  // namespace mphost
