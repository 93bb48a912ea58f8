/*
 * Checks a module library in child processes, so that a crash or hang costs one check and not the
 * run. The parent builds the check list for its names, starts a child at the next unreported
 * check, reads its progress lines, and after a death books a failure and starts another child
 * behind it. The child builds the same list from the same options and runs the bodies, so their
 * indexes agree. Storm checks replay call lists and compare the outcome with rules, a model or a
 * second object; a failing list is shrunk and written as a script.
 */
#include "Validator.h"

#include <algorithm>
#include <array>
#include <functional>
#include <initializer_list>
#include <memory>
#include <random>
#include <vector>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "Isolation.h"
#include "ModuleModels.h"
#include "MpTestHost.h"
#include "Session.h"

namespace mphost {

namespace {

using Bytes = std::vector<uint8_t>;

// Any other number counts as a broken answer, even where a check does not care which of the three
// codes comes back.
bool isResultCode(int32_t result)
{
    return result == mp::MP_RESULT_OK || result == mp::MP_RESULT_FAIL || result == mp::MP_RESULT_UNSUPPORTED;
}

// One check while it runs: it fails with the first reason it is given.
class Run {
public:
    explicit Run(uint32_t seed) : random(seed) {}

    void fail(const std::string& why)
    {
        // Later reasons are dropped because they are often consequences of the first. A check may
        // therefore go on after a failure without hiding its cause.
        if (reason.empty()) {
            reason = why;
        }
    }

    // Fails unless condition holds; answers the condition.
    bool expect(bool condition, const std::string& why)
    {
        if (!condition) {
            fail(why);
        }
        // Handing the condition back lets a caller stop a loop or return early on failure, as the
        // checks do before they use a pointer that may be null.
        return condition;
    }

    // Failure is read from the reason itself, so a reason passed to fail or expect must not be
    // empty: the check would count as passed.
    bool failed() const { return !reason.empty(); }

    Random random;
    std::string name;
    std::string reason;
    std::string reproducer;  // the script written for the failure, if any
};

using Report = Run;

std::string hexGuid(const mp::MpGuid& guid)
{
    // The text is 32 hex digits, 4 dashes and 2 braces, 38 characters, so 40 leaves room for the
    // terminator.
    char text[40];
    std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned>(guid.data1), guid.data2, guid.data3, guid.data4[0], guid.data4[1],
                  guid.data4[2], guid.data4[3], guid.data4[4], guid.data4[5], guid.data4[6], guid.data4[7]);
    return text;
}

mp::MpGuid randomGuid(Random& random)
{
    mp::MpGuid guid{};
    const Bytes bytes = random.bytes(16);
    // All 16 bytes are random, so hitting an identifier the library really answers is too unlikely
    // to matter. That is why expectInterfaces can demand a refusal for these without comparing
    // them with the known ones.
    std::memcpy(&guid, bytes.data(), 16);
    return guid;
}

std::string quoted(const std::u16string& id)
{
    return "\"" + utf16ToUtf8(id) + "\"";
}

// A value of the pin's own kind, or something else a host might send.
Bytes stormValue(Random& random, PinKind kind)
{
    // One value in four ignores the pin's kind. The four shapes are no bytes, 0 to 8 random bytes,
    // an odd size from 1 to 39, and an even size from 10000 to 19998 bytes, which as text is 5000
    // to 9999 units.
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

// One host call of a check, replayable and writable as a session line.
struct Call {
    enum class Verb { Create, Deliver, Announce, Release };

    // The defaults suit Create and Release, for which Driver::run looks at neither the pin nor the
    // value.
    Call(Verb verb, int object, int32_t pinId = 0, Bytes value = {})
        : verb(verb), object(object), pinId(pinId), value(std::move(value))
    {}

    Verb verb;
    int object;  // 0 is a, 1 is b; 2 both, in differential checks
    int32_t pinId;
    Bytes value;
};

// Runs calls on up to two objects of one module, each with a host of its
// own, recording each call's session line first for a crash reproducer.
class Driver {
public:
    // What one call gave back: its answer and what the host saw during that call. Create and
    // Release leave the answer at OK, since a refused creation does not come back as a code here.
    struct Outcome {
        int32_t answer = mp::MP_RESULT_OK;
        std::vector<Transmission> sent;
    };

    // The record is cleared so that it describes this driver's calls alone. Shrinking builds a new
    // driver for each replay, and a crash in one of them must not carry lines from the replays
    // before it. The factory is borrowed and the module is held by reference, so both must outlive
    // the driver.
    Driver(mp::IMpFactory* factory, const ModuleInfo& module) : factory(factory), module(module) { clearRecord(); }

    Outcome run(const Call& call)
    {
        if (call.object == 2) {  // a creation of both
            run({call.verb, 0, call.pinId, call.value});
            return run({call.verb, 1, call.pinId, call.value});
        }
        // Written before the call is made: if the library crashes inside it, the last recorded
        // line is the call that did it, and reproduceDeath relies on that.
        recordLine(line(call));
        Slot& slot = slots[call.object];
        // Emptied before the call so that the outcome holds what this call sent and nothing from
        // earlier ones.
        slot.host.transmissions.clear();
        Outcome outcome;
        switch (call.verb) {
        case Call::Verb::Create:
            slot.object = std::make_unique<ModuleObject>(factory, utf8ToUtf16(module.id), &slot.host);
            break;
        case Call::Verb::Deliver:
            // Deliver and Announce use the object without a null test, so a call list must create
            // it first. This is why shrinking keeps the creation out of reach by counting it among
            // the fixed calls.
            outcome.answer = slot.object->deliverBytes(call.pinId, call.value);
            break;
        case Call::Verb::Announce:
            outcome.answer = slot.object->announce(call.pinId);
            break;
        case Call::Verb::Release:
            slot.object.reset();
            break;
        }
        // A copy is taken, because the next call on this slot clears the host's list while the
        // caller may still be comparing two outcomes.
        outcome.sent = slot.host.transmissions;
        return outcome;
    }

    // Gives access to the host's reference call counters. Running a call clears the transmissions
    // but not these, so they add up over the driver's life.
    const RecordingPinHost& host(int object) const { return slots[object].host; }

    std::string line(const Call& call) const
    {
        const std::string name = call.object == 2 ? "a" : objectName(call.object);
        switch (call.verb) {
        case Call::Verb::Create:
            return call.object == 2 ? "create a \"" + module.id + "\"\ncreate b \"" + module.id + "\""
                                    : "create " + name + " \"" + module.id + "\"";
        case Call::Verb::Deliver:
            return "deliver " + name + " " + scriptPin(module, call.pinId) + " " +
                   scriptValue(module, call.pinId, call.value);
        case Call::Verb::Announce:
            return "announce " + name + " " + scriptPin(module, call.pinId);
        case Call::Verb::Release:
            return "release " + name;
        }
        return "";
    }

    // The expectations a script states after a call: each transmission, then
    // nothing more, then the answer.
    void expectations(int object, const Call& call, const Outcome& expected, std::vector<std::string>& script) const
    {
        // Creation and release have no answer in the script language used here, so nothing is
        // stated after them.
        if (call.verb != Call::Verb::Deliver && call.verb != Call::Verb::Announce) {
            return;
        }
        for (const Transmission& t : expected.sent) {
            script.push_back("expect " + objectName(object) + " " + scriptPin(module, t.pinId) + " " +
                             scriptValue(module, t.pinId, t.bytes));
        }
        // Stated even when nothing was sent, so that replaying the script also catches an extra
        // transmission and not just a missing or wrong one.
        script.push_back("expect nothing");
        script.push_back("expect answer " + resultWord(expected.answer));
    }

    // How two outcomes of the same call differ, or "".
    std::string difference(const Outcome& one, const Outcome& other, const std::string& oneName,
                           const std::string& otherName) const
    {
        // The answer is compared before the transmissions, so when both differ the text names the
        // answers.
        if (one.answer != other.answer) {
            return oneName + " answers " + resultWord(one.answer) + ", " + otherName + " " + resultWord(other.answer);
        }
        // Runs to the longer list so that a missing transmission counts as a difference too. If
        // one side sent a single value and the other two, index 0 matches and index 1 is reported
        // as "nothing more" against the extra value. Order matters: the same transmissions in
        // another order differ.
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

    static std::string objectName(int object) { return object == 0 ? "a" : "b"; }

private:
    std::string shown(const std::vector<Transmission>& sent, size_t i) const
    {
        // Past the end of the list, the wording tells a side that sent nothing at all from one
        // that merely stopped earlier.
        if (i >= sent.size()) {
            return i == 0 ? "nothing" : "nothing more";
        }
        // A transmission may name a pin the description lacks. Then there is no kind to format the
        // bytes by, and the general description is used instead.
        const PinInfo* pin = module.findPin(sent[i].pinId);
        return "pin " + std::to_string(sent[i].pinId) + (pin != nullptr ? " " + pin->name : "") + " " +
               (pin != nullptr ? formatValue(pin->kind, sent[i].bytes) : describe(sent[i]));
    }

    // Members are destroyed in reverse order, so the object goes first and can still reach its
    // host while it is being torn down. Swapping the two would leave it with a dead pointer.
    struct Slot {
        RecordingPinHost host;  // outlives its object
        std::unique_ptr<ModuleObject> object;
    };

    mp::IMpFactory* factory;
    const ModuleInfo& module;
    Slot slots[2];
};

// Replays calls and answers how they fail ("" when they do not); with a
// script, also writes the calls and what a host must see as session lines.
using Replay = std::function<std::string(const std::vector<Call>& calls, std::vector<std::string>* script)>;

// Delta debugging: the fewest items (after the first `fixed`) that still
// make `fails` true, within a budget of trials.
template <class Item, class Predicate>
std::vector<Item> shrink(const std::vector<Item>& all, size_t fixed, const Predicate& fails, int budget)
{
    // The head is put back in front of each candidate, so the predicate sees complete lists. The
    // caller guarantees that fixed is not above the size of the list and that the full list fails;
    // the second is not tested here, and when no smaller list fails the input comes back
    // unchanged.
    const std::vector<Item> head(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(fixed));
    std::vector<Item> items(all.begin() + static_cast<std::ptrdiff_t>(fixed), all.end());
    const auto joined = [&head](const std::vector<Item>& part) {
        std::vector<Item> result = head;
        result.insert(result.end(), part.begin(), part.end());
        return result;
    };
    // Starts by leaving out one half at a time. With 8 items the first two trials drop items 0 to
    // 3 and then 4 to 7; if neither rest fails, parts becomes 4 and pairs are dropped, then 8 and
    // single items.
    size_t parts = 2;
    int trials = 0;
    while (items.size() >= 2 && trials < budget) {
        // Rounded up so that the chunks cover the whole list: 5 items in 2 parts give chunks of 3
        // and 2. The chunk is at least 1, so the inner loop moves forward.
        const size_t chunk = (items.size() + parts - 1) / parts;
        bool reduced = false;
        for (size_t start = 0; start < items.size() && trials < budget; start += chunk) {
            std::vector<Item> rest(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(start));
            // The last chunk may be shorter than the others, and the minimum keeps the iterator
            // from running past the end.
            rest.insert(rest.end(), items.begin() + static_cast<std::ptrdiff_t>(std::min(start + chunk, items.size())),
                        items.end());
            ++trials;
            if (fails(joined(rest))) {
                items = rest;
                // The smaller list becomes the new start and the scan begins again. One part fewer
                // keeps the chunk size about the same, since one chunk has just gone, and 2 is the
                // coarsest useful split.
                parts = std::max<size_t>(parts - 1, 2);
                reduced = true;
                break;
            }
        }
        if (!reduced) {
            // With as many parts as items the chunk was a single item, so no item can be left out
            // on its own. Splitting finer is impossible and the search is over.
            if (parts >= items.size()) {
                break;
            }
            parts = std::min(parts * 2, items.size());
        }
    }
    // The loop needs two items, so whether the last one is needed at all is asked here. If the
    // fixed part fails by itself, nothing else stays.
    if (items.size() == 1 && trials < budget && fails(joined({}))) {
        items.clear();
    }
    return joined(items);
}

// The same seed gives the same calls on every platform.
uint32_t checkSeed(uint32_t seed, const std::string& name)
{
    // An FNV-1a hash rather than std::hash, whose values differ between library implementations.
    // The overflow of the multiplication is intended and well defined for an unsigned type.
    uint32_t hash = 2166136261u;
    for (char c : name) {
        // The cast matters for characters above 127: plain char is signed on some platforms and
        // would otherwise spread its sign over the upper bits, giving another seed there.
        hash = (hash ^ static_cast<uint8_t>(c)) * 16777619u;
    }
    return seed ^ hash;
}

// Line breaks become spaces because a reason travels to the parent as one line, and in a script
// sits behind a comment sign. A break would make the rest look like a new message or a session
// line.
std::string oneLine(std::string text)
{
    for (char& c : text) {
        c = (c == '\n' || c == '\r') ? ' ' : c;
    }
    return text;
}

// "module-my-olk-txmemory-random-storm-of-..."
std::string slug(const std::string& name)
{
    // Letters are lowered, digits kept, and a run of other characters gives one dash, with none in
    // front. "entry: MP_GetFactory is exported" becomes "entry-mp-getfactory-is-exported". Letters
    // outside ASCII count as other characters, which keeps the file name plain.
    std::string result;
    for (char c : name) {
        const bool word = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (c >= 'A' && c <= 'Z') {
            result.push_back(static_cast<char>(c + 32));
        } else if (word) {
            result.push_back(c);
        } else if (!result.empty() && result.back() != '-') {
            result.push_back('-');
        }
    }
    while (!result.empty() && result.back() == '-') {
        result.pop_back();
    }
    return result.substr(0, 80);
}

}  // namespace

// Both kinds of failure end here: wrong behaviour found in the child and deaths handled by the
// parent. The answer is the path, or an empty string when the stream has failed, and an empty
// string is shown as no reproducer.
std::string writeReproducer(const ValidateOptions& options, const std::string& checkName, const std::string& failure,
                            const std::vector<std::string>& lines)
{
    std::error_code ignored;
    // An error is swallowed here on purpose of the error_code overload: if the folder is not
    // there, opening the file fails and the stream's state tells the caller.
    std::filesystem::create_directories(options.reproducerFolder, ignored);
    const std::string path = options.reproducerFolder + "/" + slug(checkName) + ".mps";
    std::ofstream file(path, std::ios::binary);
    file << "# Written by mphost validate (seed " << options.seed << ") for the failed check\n"
         << "#   " << checkName << "\n"
         << "# which failed with\n"
         << "#   " << oneLine(failure) << "\n"
         << "# Replay it with\n"
         << "#   mphost play " << path << " --library " << options.libraryPath << " --description "
         << options.descriptionPath << "\n";
    for (const std::string& line : lines) {
        file << line << "\n";
    }
    return file ? path : "";
}

namespace {

// A check's name does more than label it: it is mixed into the seed and becomes the script's file
// name. Renaming a check therefore changes the random values it runs with.
struct Check {
    std::string name;
    std::function<void(Run&)> body;
};

// Holds the list of checks and, once a body asks for it, the loaded library. The bodies capture
// this object and references to the modules in the options, so the object must stay where it is,
// and the options must outlive it with an unchanged module list.
class Validation {
public:
    explicit Validation(const ValidateOptions& options) : options(options)
    {
        // Must stay the first check. Index 0 is treated specially by runFrom and by
        // validateLibrary, which both give up when it fails. Building the list runs no body and so
        // does not load the library, which lets the parent build it without that risk.
        add("entry: MP_GetFactory is exported", [this](Run& r) { r.expect(lib().entry() != nullptr, "not found"); });
        addEntryAndFactoryChecks();
        for (const ModuleInfo& module : options.description.modules) {
            addModuleChecks(module);
        }
        addLoadCycleCheck();
    }

    const std::vector<Check>& checks() const { return list; }

    // In the child: runs the checks from `first` on and reports each on out,
    // one line a step, for the parent to read.
    void runFrom(size_t first, std::ostream& out)
    {
        for (size_t index = first; index < list.size(); ++index) {
            // Announced and flushed before the body runs. If the child dies in the body, this line
            // has already reached the parent and tells it which check to blame.
            out << "check " << index << "\n" << std::flush;
            // Each check gets its own generator, seeded from its name. The values thus do not
            // depend on the checks that ran before, and a child started halfway through the list
            // repeats exactly what a full run would have done.
            Run r(checkSeed(options.seed, list[index].name));
            r.name = list[index].name;
            // Keeps the calls of earlier checks out of the record, from which the parent builds a
            // script if this check dies.
            clearRecord();
            try {
                list[index].body(r);
            } catch (const std::exception& error) {
                r.fail(std::string("stopped: ") + error.what());
            } catch (...) {
                // Reached for exceptions that do not derive from std::exception. There is no text
                // to show, so the last call stands in for it.
                r.fail("an exception escaped the library from " + lastCall());
            }
            endCall();
            // Sent ahead of the result, because the parent finishes the entry as soon as it reads
            // "pass" or "fail" and takes the path it has by then.
            if (!r.reproducer.empty()) {
                out << "repro " << r.reproducer << "\n";
            }
            out << (r.failed() ? "fail " + oneLine(r.reason) : std::string("pass")) << "\n" << std::flush;
            if (index == 0 && r.failed()) {
                break;  // without an entry there is nothing to check
            }
        }
    }

private:
    void add(std::string name, std::function<void(Run&)> body) { list.push_back({std::move(name), std::move(body)}); }

    const MpLibrary& lib()
    {
        // Loaded on first use, so a failure to load is thrown inside a check and reported as that
        // check's reason. The load cycle check can also drop the library, and a later use would
        // load it again.
        if (!library) {
            library = std::make_unique<MpLibrary>(options.libraryPath);
        }
        return *library;
    }

    mp::IMpFactory* fac()
    {
        // The pointer belongs to the loaded library, so it must be cleared whenever the library is
        // dropped.
        if (factoryPointer == nullptr) {
            factoryPointer = lib().factory();
        }
        return factoryPointer;
    }

    // A working GUI id, for the checks that need one.
    std::u16string someModuleId() const
    {
        return options.description.modules.empty() ? u"" : utf8ToUtf16(options.description.modules[0].id);
    }

    // Creates, expecting a refusal with `expected` and a cleared out.
    void expectRefused(Report& r, mp::IMpFactory* factory, const std::u16string& id, int32_t kind, mp::IMpUnknown* host,
                       int32_t expected)
    {
        // Starts as a recognisable stale value instead of null. Otherwise a library that never
        // touches the out pointer on refusal would look as if it had cleared it.
        void* out = stalePointer();
        const int32_t result = factory->createModuleInstance(id.c_str(), kind, host, &out);
        r.expect(result == expected, "creating " + quoted(id) + " kind " + std::to_string(kind) + " answered " +
                                         std::to_string(result) + ", expected " + std::to_string(expected));
        r.expect(out == nullptr, "a refused createModuleInstance of " + quoted(id) + " left out set");
        // If the library created an object after all, it is given back, so that a failed
        // expectation leaves no object alive for the checks that follow. The stale value is
        // excluded because it points to no object.
        if (result == mp::MP_RESULT_OK && out != nullptr && out != stalePointer()) {
            static_cast<mp::IMpUnknown*>(out)->release();
        }
    }

    // Fails unless object, holding one reference, answers each of `answered`
    // with itself and one more reference (given back here), and refuses `refused` plus
    // randomCount random identifiers with MP_RESULT_UNSUPPORTED and out null.
    void expectInterfaces(Report& r, mp::IMpUnknown* object, std::initializer_list<const mp::MpGuid*> answered,
                          std::vector<mp::MpGuid> refused, int randomCount, Random& random)
    {
        // Two things are asked for each identifier: the very same pointer, and one added
        // reference. With an object at 1, the query takes it to 2 and the release must answer 1,
        // so the count is back where it was for the next identifier.
        for (const mp::MpGuid* iid : answered) {
            void* same = nullptr;
            r.expect(object->queryInterface(iid, &same) == mp::MP_RESULT_OK && same == object,
                     "refused " + hexGuid(*iid) + " or answered another pointer");
            // The object held one reference (the factory does not count and answers 1 too).
            r.expect(object->release() == 1, "queryInterface did not add exactly one reference");
        }
        // The list came in by value, so adding random identifiers to it does not touch the
        // caller's.
        for (int i = 0; i < randomCount; ++i) {
            refused.push_back(randomGuid(random));
        }
        for (const mp::MpGuid& iid : refused) {
            void* out = stalePointer();
            const int32_t result = object->queryInterface(&iid, &out);
            r.expect(result == mp::MP_RESULT_UNSUPPORTED,
                     hexGuid(iid) + " answered " + std::to_string(result) + ", expected UNSUPPORTED");
            r.expect(out == nullptr, "refusing " + hexGuid(iid) + " left out set");
        }
    }

    void expectFactoryStillWorks(Report& r, mp::IMpFactory* factory)
    {
        // Without a described module there is no id that should succeed, so nothing can be asked
        // of the factory.
        if (options.description.modules.empty()) {
            return;
        }
        RecordingPinHost host;
        void* out = nullptr;
        const int32_t result = factory->createModuleInstance(someModuleId().c_str(), mp::MP_KIND_GUI, &host, &out);
        // Run after a series of refusals, to show that they left the factory usable. The release
        // happens only if an object came back.
        if (r.expect(result == mp::MP_RESULT_OK && out != nullptr, "the factory stopped working afterwards")) {
            static_cast<mp::IMpUnknown*>(out)->release();
        }
    }

    void addEntryAndFactoryChecks()
    {
        add("entry: the same factory on every call", [this](Report& r) {
            void* first = nullptr;
            void* second = nullptr;
            r.expect(lib().entry()(&first) == mp::MP_RESULT_OK, "the first call did not answer OK");
            r.expect(lib().entry()(&second) == mp::MP_RESULT_OK, "the second call did not answer OK");
            // Null is ruled out as well, because two null pointers would be equal and pass for the
            // same factory.
            r.expect(first != nullptr && first == second, "two calls handed out different objects");
        });
        add("factory: queryInterface answers its identifiers and refuses the rest", [this](Report& r) {
            expectInterfaces(r, fac(), {&mp::MP_IID_UNKNOWN, &mp::MP_IID_FACTORY},
                             {mp::MP_IID_USER_INTERFACE, mp::MP_IID_PIN_HOST}, 16, r.random);
        });
        add("factory: addRef and release do not count", [this](Report& r) {
            // The fixed answers tell a constant from a count: a counting factory would answer a
            // different number at each of the 8 calls. The 32 releases outnumber the references
            // added, so a factory that did count would have dropped to zero on the way.
            for (int i = 0; i < 8; ++i) {
                r.expect(fac()->addRef() == 16, "addRef did not answer 16");
            }
            for (int i = 0; i < 32; ++i) {
                r.expect(fac()->release() == 1, "release did not answer 1");
            }
        });
        add("factory: build information, cut at every capacity", [this](Report& r) {
            // Zero filled and larger than the capacity of 64 passed on, so the text read from it
            // below has an end even if the library writes no terminator.
            std::array<mp::MpChar, 80> full{};
            int32_t version = 0;
            r.expect(fac()->getBuildInformation(&version, 64, full.data()) == mp::MP_RESULT_OK, "did not answer OK");
            r.expect(version == 30000, "version " + std::to_string(version) + ", expected 30000");
            const std::u16string text(full.data());
            r.expect(text == u"MS Compiler V1500", "text " + quoted(text) + ", expected \"MS Compiler V1500\"");
            // Runs from room for the terminator alone to 3 units more than the text length. The
            // text has 17 units, so the capacities are 1 to 20; at 5 the result must be "MS C" and
            // a zero, and from 18 on the whole text fits.
            for (int32_t capacity = 1; capacity <= static_cast<int32_t>(text.size()) + 3; ++capacity) {
                std::array<mp::MpChar, 80> buffer;
                // The filler is neither a terminator nor a character of the text, so a unit that
                // still holds it afterwards was not written.
                buffer.fill(0xCAFE);
                fac()->getBuildInformation(&version, capacity, buffer.data());
                const size_t expectedLength = std::min<size_t>(text.size(), static_cast<size_t>(capacity) - 1);
                r.expect(std::u16string(buffer.data(), expectedLength) == text.substr(0, expectedLength) &&
                             buffer[expectedLength] == 0,
                         "capacity " + std::to_string(capacity) + " did not give the cut text and a terminator");
                // Nothing after the terminator: not past the capacity, and not
                // the rest of the room either.
                for (size_t i = expectedLength + 1; i < buffer.size(); ++i) {
                    const std::string where =
                        i < static_cast<size_t>(capacity) ? " after the terminator" : " past the buffer";
                    if (!r.expect(buffer[i] == 0xCAFE, "capacity " + std::to_string(capacity) + " wrote" + where +
                                                           ", at unit " + std::to_string(i))) {
                        // One report per capacity is enough, since an overrun would repeat for the
                        // units behind it.
                        break;
                    }
                }
            }
            // With no capacity there is no room even for a terminator, so the buffer must stay as
            // it was.
            for (int32_t capacity : {0, -1}) {
                std::array<mp::MpChar, 4> buffer;
                buffer.fill(0xCAFE);
                fac()->getBuildInformation(&version, capacity, buffer.data());
                r.expect(buffer[0] == 0xCAFE, "capacity " + std::to_string(capacity) + " wrote into the buffer");
            }
        });
        add("factory: unknown ids are refused", [this](Report& r) {
            std::vector<std::u16string> ids = {u""};
            for (const ModuleInfo& module : options.description.modules) {
                const std::u16string id = utf8ToUtf16(module.id);
                std::u16string lower = id;
                std::u16string upper = id;
                for (char16_t& c : lower) {
                    c = (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
                }
                for (char16_t& c : upper) {
                    c = (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 32) : c;
                }
                // Near misses of real ids: other case, a character added at either end, one cut
                // off at either end. They catch a library that compares without case, trims, or
                // compares just a prefix.
                for (const std::u16string& candidate :
                     {lower, upper, id + u" ", id + u"X", u"X" + id, id.substr(0, id.size() - 1), id.substr(1)}) {
                    // A variant can be a real id, for instance the lowered form of an id already
                    // in lower case. Such a one must be accepted, not refused, so it is left out.
                    if (!options.description.findModule(utf16ToUtf8(candidate))) {
                        ids.push_back(candidate);
                    }
                }
            }
            for (int i = 0; i < 16; ++i) {
                std::u16string id;
                for (uint32_t n = 1 + r.random.below(30); n > 0; --n) {
                    // A unit is at least 1, because the id is passed as a zero-terminated string
                    // and a zero would cut it short. The length is 1 to 30, as the empty id is
                    // already in the list.
                    id.push_back(static_cast<char16_t>(1 + r.random.below(0xFFFE)));
                }
                ids.push_back(id);
            }
            RecordingPinHost host;
            for (const std::u16string& id : ids) {
                for (int32_t kind : {0, 1}) {
                    expectRefused(r, fac(), id, kind, &host, mp::MP_RESULT_UNSUPPORTED);
                }
            }
            expectFactoryStillWorks(r, fac());
        });
        add("factory: kinds other than GUI are refused", [this](Report& r) {
            RecordingPinHost host;
            for (const ModuleInfo& module : options.description.modules) {
                // Setting that bit keeps the random kind from being 0, 1, 2 or 3, whatever the
                // generator gives, so it cannot be a small valid number by accident.
                for (int32_t kind : {0, 2, -1, static_cast<int32_t>(r.random.next() | 4)}) {
                    expectRefused(r, fac(), utf8ToUtf16(module.id), kind, &host, mp::MP_RESULT_UNSUPPORTED);
                }
            }
            expectFactoryStillWorks(r, fac());
        });
        add("factory: a host without a pin host is refused", [this](Report& r) {
            // This host is set to refuse, and the ids and kind are good, so the refusal must come
            // from the host alone. It answers FAIL, where an unknown id or kind answers
            // UNSUPPORTED.
            RecordingPinHost refusing(false);
            for (const ModuleInfo& module : options.description.modules) {
                expectRefused(r, fac(), utf8ToUtf16(module.id), mp::MP_KIND_GUI, &refusing, mp::MP_RESULT_FAIL);
            }
            expectFactoryStillWorks(r, fac());
        });
    }

    // Creates a module object; a refusal stops the check with its reason.
    std::unique_ptr<ModuleObject> create(mp::IMpFactory* factory, const ModuleInfo& module, RecordingPinHost& host)
    {
        return std::make_unique<ModuleObject>(factory, utf8ToUtf16(module.id), &host);
    }

    void expectSilent(Report& r, const RecordingPinHost& host, const std::string& when)
    {
        // Reports the first transmission only; the host keeps its list, so a check may ask again
        // later with another moment in its text.
        if (!host.transmissions.empty()) {
            r.fail("transmitted " + describe(host.transmissions[0]) + " " + when);
        }
    }

    void addModuleChecks(const ModuleInfo& module)
    {
        const std::string prefix = "module \"" + module.id + "\": ";

        // Works on the raw pointer rather than a ModuleObject, because the check has to own the
        // count. It goes from 1 to 2 and back, returns to 1 after the interface queries, and ends
        // with 0, after which the object must not be touched.
        add(prefix + "reference counting and queryInterface", [this, &module](Report& r) {
            RecordingPinHost host;
            void* out = nullptr;
            const int32_t result =
                fac()->createModuleInstance(utf8ToUtf16(module.id).c_str(), mp::MP_KIND_GUI, &host, &out);
            if (!r.expect(result == mp::MP_RESULT_OK && out != nullptr,
                          "createModuleInstance answered " + std::to_string(result))) {
                return;
            }
            auto* object = static_cast<mp::IMpUnknown*>(out);
            r.expect(object->addRef() == 2, "the new object did not hold exactly one reference");
            r.expect(object->release() == 1, "release did not answer the count");
            expectInterfaces(r, object, {&mp::MP_IID_UNKNOWN, &mp::MP_IID_USER_INTERFACE},
                             {mp::MP_IID_FACTORY, mp::MP_IID_PIN_HOST}, 8, r.random);
            // Counting up and down once more shows whether a refused query left a reference
            // behind: the answer would then be higher than 2.
            r.expect(object->addRef() == 2, "a refused queryInterface changed the count");
            r.expect(object->release() == 1, "release did not answer the count");
            r.expect(object->release() == 0, "the last release did not answer 0");
            r.expect(host.addRefCalls == 0 && host.releaseCalls == 0,
                     "the module called addRef or release on the host");
        });

        add(prefix + "pin numbers outside the description answer FAIL", [this, &module](Report& r) {
            RecordingPinHost host;
            std::unique_ptr<ModuleObject> object = create(fac(), module, host);
            // The extremes, the 129 numbers around zero and 64 random ones. Numbers near the real
            // pins matter, since a range or table lookup that is off by one shows there.
            std::vector<int32_t> numbers = {INT32_MIN, INT32_MAX, -1000, 1000};
            for (int32_t n = -64; n <= 64; ++n) {
                numbers.push_back(n);
            }
            for (int i = 0; i < 64; ++i) {
                numbers.push_back(static_cast<int32_t>(r.random.next()));
            }
            const Bytes value = {1, 0, 0, 0};
            for (int32_t n : numbers) {
                // Described pins are skipped, as these may properly answer something other than
                // FAIL.
                if (module.findPin(n) != nullptr) {
                    continue;
                }
                const int32_t delivered = object->deliverBytes(n, value);
                const int32_t announced = object->announce(n);
                if (!r.expect(delivered == mp::MP_RESULT_FAIL && announced == mp::MP_RESULT_FAIL,
                              "pin " + std::to_string(n) + " answered " + std::to_string(delivered) + " and " +
                                  std::to_string(announced))) {
                    break;
                }
            }
            expectSilent(r, host, "for an undescribed pin");
            object.reset();
        });

        add(prefix + "nothing transmitted on creation, delivery or destruction", [this, &module](Report& r) {
            RecordingPinHost host;
            std::unique_ptr<ModuleObject> object = create(fac(), module, host);
            // Asked after each stage because the host's list only grows here: the first stage that
            // sent something gives the reason, and its wording names that stage.
            expectSilent(r, host, "on creation");
            for (int round = 0; round < 50; ++round) {
                for (const PinInfo& pin : module.pins) {
                    // The values include sizes that do not fit the kind, and OK is expected for
                    // these too. No pin is announced in this check, so there is no moment at which
                    // the module may send.
                    const Bytes value = stormValue(r.random, pin.kind);
                    const int32_t result = object->deliverBytes(pin.number, value);
                    r.expect(result == mp::MP_RESULT_OK, "delivering " + std::to_string(value.size()) +
                                                             " bytes to pin " + std::to_string(pin.number) +
                                                             " answered " + std::to_string(result));
                }
            }
            expectSilent(r, host, "on delivery");
            object.reset();
            expectSilent(r, host, "on destruction");
        });

        add(prefix + "reads stay within the delivered size", [this, &module](Report& r) {
            // Every delivery comes from memory followed by an inaccessible
            // page: a read past the size crashes, and the isolation names it.
            Driver driver(fac(), module);
            driver.run({Call::Verb::Create, 0});
            for (const PinInfo& pin : module.pins) {
                // Covers the sizes up to 8 without a gap, both sides of 16 and 4096, and large odd
                // and even ones. An announce follows each delivery, so that code which works on
                // the stored value runs as well.
                for (size_t size : {0, 1, 2, 3, 4, 5, 6, 7, 8, 15, 16, 17, 1000, 4095, 4096, 10001}) {
                    const Driver::Outcome delivered =
                        driver.run({Call::Verb::Deliver, 0, pin.number, r.random.bytes(size)});
                    const Driver::Outcome announced = driver.run({Call::Verb::Announce, 0, pin.number});
                    // The codes are not compared with one expected value, because a random size
                    // may be refused properly. Just a number outside the three result codes is an
                    // error.
                    r.expect(isResultCode(delivered.answer) && isResultCode(announced.answer),
                             "pin " + std::to_string(pin.number) + " with " + std::to_string(size) +
                                 " bytes answered something that is not a result code");
                }
            }
        });

        add(prefix + "a fresh object is the same as one given each kind's starting value", [this, &module](Report& r) {
            // Pin by pin, each kept out of the storms that follow, so that its
            // value stays what it started as.
            for (const PinInfo& pin : module.pins) {
                if (r.failed()) {
                    break;
                }
                // Object a is left fresh and b gets the starting value. Passing the pin as held
                // keeps the storm from overwriting it, so the two values under comparison stay in
                // force while announces ask for them often.
                differential(r, module, {}, {},
                             {{Call::Verb::Deliver, 1, pin.number, kindInfo(pin.kind).startingValue()}}, pin.number);
            }
        });

        add(prefix + "a boolean given four bytes is the same as one given its truth byte", [this, &module](Report& r) {
            for (const PinInfo& pin : module.pins) {
                if (pin.kind != PinKind::Bool || r.failed()) {
                    continue;
                }
                for (int truth : {1, 0}) {
                    Bytes word = {0, 0, 0, 0};
                    // One of the four bytes, at a random place, gets a value from 1 to 255 and the
                    // others stay zero. {0, 0, 64, 0} must count as true, which a library reading
                    // the first byte alone would get wrong.
                    if (truth == 1) {
                        word[r.random.below(4)] = static_cast<uint8_t>(1 + r.random.below(255));
                    }
                    // Both objects are first set to the opposite value. Without this, a library
                    // that ignores the four-byte delivery could still agree, because the pin might
                    // already hold the truth value asked for.
                    const Bytes opposite = {static_cast<uint8_t>(1 - truth)};
                    differential(r, module, {{Call::Verb::Deliver, 2, pin.number, opposite}},
                                 {{Call::Verb::Deliver, 0, pin.number, word}},
                                 {{Call::Verb::Deliver, 1, pin.number, {static_cast<uint8_t>(truth)}}}, pin.number);
                }
            }
        });

        add(prefix + "a boolean given 2 or more bytes other than 4 is the same as one given its first byte",
            [this, &module](Report& r) {
                for (const PinInfo& pin : module.pins) {
                    if (pin.kind != PinKind::Bool || r.failed()) {
                        continue;
                    }
                    for (size_t size : {2, 3, 5, 8}) {
                        Bytes bytes = r.random.bytes(size);
                        const uint8_t firsts[] = {0, 1, 2, 0xFF};
                        // The first byte is chosen from telling values, while the rest stays
                        // random. With 0 in front and other bytes behind it, a library that looks
                        // at the whole value would see true where the first byte says false.
                        bytes[0] = firsts[r.random.below(4)];
                        differential(r, module, {}, {{Call::Verb::Deliver, 0, pin.number, bytes}},
                                     {{Call::Verb::Deliver, 1, pin.number, {bytes[0]}}}, pin.number);
                    }
                }
            });

        add(prefix + "a text of an odd size is the same as its even part, and one of size 0 the same as none",
            [this, &module](Report& r) {
                for (const PinInfo& pin : module.pins) {
                    if (pin.kind != PinKind::Text || r.failed()) {
                        continue;
                    }
                    // The text depends on the pin number, so that different pins tend to get
                    // different texts: pin 3 gives "odd D".
                    const Bytes even =
                        textBytes(u"odd " + std::u16string(1, static_cast<char16_t>(0x41 + pin.number % 26)));
                    Bytes odd = even;
                    odd.push_back(static_cast<uint8_t>(r.random.next()));
                    differential(r, module, {}, {{Call::Verb::Deliver, 0, pin.number, odd}},
                                 {{Call::Verb::Deliver, 1, pin.number, even}}, pin.number);
                    // Object a gets a text and then an empty one, b gets nothing. They agree only
                    // if a delivery of size 0 really clears the earlier text.
                    differential(r, module, {},
                                 {{Call::Verb::Deliver, 0, pin.number, textBytes(u"before")},
                                  {Call::Verb::Deliver, 0, pin.number, {}}},
                                 {}, pin.number);
                }
            });

        add(prefix + "zero units inside a text are kept", [this, &module](Report& r) {
            // Where two texts that differ after their second unit are told
            // apart, the same texts with a zero unit before that part must be
            // told apart too: a library that ends a text at a zero unit
            // cannot.
            for (const PinInfo& pin : module.pins) {
                if (pin.kind != PinKind::Text || pin.direction == PinDirection::Write ||
                    pin.direction == PinDirection::None) {
                    continue;
                }
                for (int storm = 0; storm < 4; ++storm) {
                    const std::vector<Call> calls = stormCalls(r.random, module, pin.number, 40);
                    const auto differs = [&](const std::u16string& a, const std::u16string& b) {
                        std::vector<Call> all = {{Call::Verb::Create, 2},
                                                 {Call::Verb::Deliver, 0, pin.number, textBytes(a)},
                                                 {Call::Verb::Deliver, 1, pin.number, textBytes(b)}};
                        // The storm is the same for both calls of this function within a round, so
                        // the texts are the only thing that changes between the comparisons.
                        all.insert(all.end(), calls.begin(), calls.end());
                        return !replayDifferential(module, all, nullptr).empty();
                    };
                    // The first comparison proves that this storm makes the end of the text
                    // visible at all. If the module never shows it, equal behaviour with the zero
                    // unit would mean nothing. The lengths are given explicitly because building a
                    // string from the literal alone would stop at the zero.
                    if (differs(u"abcd", u"abxy") &&
                        !differs(std::u16string(u"ab\0cd", 5), std::u16string(u"ab\0xy", 5))) {
                        r.fail("pin " + std::to_string(pin.number) + " " + pin.name +
                               " tells \"abcd\" from \"abxy\" but not \"ab\\u0000cd\" from \"ab\\u0000xy\": the text "
                               "ends at its zero unit");
                        return;
                    }
                }
            }
        });

        // The number of calls is part of the name and so of the seed: another number of rounds
        // gives other calls, not a longer run of the same ones.
        add(prefix + "random storm of deliveries and announces (" + std::to_string(options.rounds) + " calls)",
            [this, &module](Report& r) {
                std::vector<Call> calls = {{Call::Verb::Create, 0}};
                for (int call = 0; call < options.rounds; ++call) {
                    // About 3 calls in 100 go to a random pin number, and all of them do when the
                    // module has no pins, which also avoids picking from an empty list.
                    const bool undescribed = module.pins.empty() || r.random.chance(3);
                    const PinInfo* pin =
                        undescribed ? nullptr : &module.pins[r.random.below(static_cast<uint32_t>(module.pins.size()))];
                    const int32_t pinId = pin != nullptr ? pin->number : static_cast<int32_t>(r.random.next());
                    if (r.random.chance(55)) {
                        calls.push_back({Call::Verb::Deliver, 0, pinId,
                                         stormValue(r.random, pin != nullptr ? pin->kind : PinKind::Int)});
                    } else {
                        calls.push_back({Call::Verb::Announce, 0, pinId});
                    }
                }
                calls.push_back({Call::Verb::Release, 0});
                const Replay replay = [this, &module](const std::vector<Call>& c, std::vector<std::string>* script) {
                    return replayStorm(module, c, script);
                };
                const std::string failure = replay(calls, nullptr);
                if (!failure.empty()) {
                    r.fail(failure);
                    // The list was fully built before it ran, so it can be replayed in parts. The
                    // 1 protects the creation, without which a delivery would have no object to go
                    // to; the final release may be dropped.
                    reproduce(r, calls, 1, replay);
                }
            });

        if (ModuleModel::knows(module.id)) {
            add(prefix + "conformance: behaves as \"" + module.id + "\" does, call for call", [this,
                                                                                               &module](Report& r) {
                const Replay replay = [this, &module](const std::vector<Call>& c, std::vector<std::string>* script) {
                    return replayConformance(module, c, script);
                };
                // This model serves just to choose values and never sees the calls. The replay
                // builds a fresh one each time, since the state of a used model would spoil the
                // comparison.
                const std::unique_ptr<ModuleModel> hints = ModuleModel::forModule(module);
                // One storm of 100 calls for each 100 rounds, and at least one: 250 rounds give 2
                // storms, 40 rounds give 1. Each starts with a new object, so a failing list stays
                // short.
                const int storms = std::max(1, options.rounds / 100);
                for (int storm = 0; storm < storms; ++storm) {
                    std::vector<Call> calls = {{Call::Verb::Create, 0}};
                    for (const Call& call : stormCalls(r.random, module, -1, 100, hints.get())) {
                        // The generator addresses both objects of a pair; here there is one, so
                        // the calls are turned to object a.
                        calls.push_back({call.verb, 0, call.pinId, call.value});
                    }
                    const std::string failure = replay(calls, nullptr);
                    if (!failure.empty()) {
                        r.fail(failure);
                        reproduce(r, calls, 1, replay);
                        return;
                    }
                }
            });
        }
    }

    // Calls well formed for each kind (no sizes whose meaning the format
    // leaves open), on object 2 (both objects of a differential check), the
    // way hosts call: mostly a delivery and at once an announce of the same
    // pin, now and then one of the two alone. `held` is never delivered and
    // often announced. A model, when given, picks values its rules act on.
    static std::vector<Call> stormCalls(Random& random, const ModuleInfo& module, int32_t held, int count,
                                        const ModuleModel* model = nullptr)
    {
        std::vector<Call> calls;
        // Without pins nothing can be picked, and the loop below would never fill its list.
        if (module.pins.empty()) {
            return calls;
        }
        while (static_cast<int>(calls.size()) < count) {
            const PinInfo& pin = module.pins[random.below(static_cast<uint32_t>(module.pins.size()))];
            const uint32_t shape = random.below(100);
            // Of 100 draws, 25 give an announce alone, 60 a delivery with an announce, and 15 a
            // delivery alone. Drawing the held pin also gives an announce, which is what keeps it
            // from being delivered. As a pair is added at once, the list may end one call above
            // the count.
            if (shape < 25 || pin.number == held) {
                // A negative held number means that no pin is held back. Otherwise 40 of 100 lone
                // announces go to the held pin.
                const int32_t number = held >= 0 && random.chance(40) ? held : pin.number;
                calls.push_back({Call::Verb::Announce, 2, number});
                continue;
            }
            Bytes value = model != nullptr ? model->valueFor(pin.number, random) : kindInfo(pin.kind).random(random);
            // Half of the booleans are plain 0 or 1 and half of the integers lie from 0 to 15,
            // since values drawn from the whole range would seldom hit the small numbers that
            // modules tend to act on. A model makes its own choice and is left alone.
            if (model == nullptr && pin.kind == PinKind::Bool && random.chance(50)) {
                value = {static_cast<uint8_t>(random.below(2))};
            } else if (model == nullptr && pin.kind == PinKind::Int && random.chance(50)) {
                value = intBytes(static_cast<int32_t>(random.below(16)));
            }
            calls.push_back({Call::Verb::Deliver, 2, pin.number, value});
            if (shape < 85) {
                calls.push_back({Call::Verb::Announce, 2, pin.number});
            }
        }
        return calls;
    }

    // Objects a and b are set up apart (shared, then a's, then b's calls)
    // and then get the same storms: their answers and transmissions must
    // agree call for call.
    void differential(Run& r, const ModuleInfo& module, const std::vector<Call>& shared,
                      const std::vector<Call>& setupA, const std::vector<Call>& setupB, int32_t held)
    {
        const Replay replay = [this, &module](const std::vector<Call>& c, std::vector<std::string>* script) {
            return replayDifferential(module, c, script);
        };
        // Stops at the first failing storm, so one reproducer is written for a check. A later call
        // in the same check must look at the failure itself, as the callers do between pins.
        for (int storm = 0; storm < 4 && !r.failed(); ++storm) {
            std::vector<Call> calls = {{Call::Verb::Create, 2}};
            for (const std::vector<Call>* part : {&shared, &setupA, &setupB}) {
                calls.insert(calls.end(), part->begin(), part->end());
            }
            // The creation and the setup calls are what the check is about, so they are fixed.
            // Shrinking away a setup call would leave a script that fails for another reason, or
            // compares nothing of interest.
            const size_t fixed = calls.size();
            const std::vector<Call> storms = stormCalls(r.random, module, held, 40);
            calls.insert(calls.end(), storms.begin(), storms.end());
            const std::string failure = replay(calls, nullptr);
            if (!failure.empty()) {
                r.fail(failure);
                reproduce(r, calls, fixed, replay);
            }
        }
    }

    // Shrinks a failing call list to the fewest calls that still fail (the
    // first `fixed` calls stay) and writes it as a script.
    void reproduce(Run& r, const std::vector<Call>& calls, size_t fixed, const Replay& replay)
    {
        const std::vector<Call> shrunk = shrink(
            calls, fixed, [&](const std::vector<Call>& c) { return !replay(c, nullptr).empty(); }, 4000);
        std::vector<std::string> script;
        const std::string failure = replay(shrunk, &script);
        // If the final replay does not fail, for example because the library does not behave the
        // same each time, the reason first found is used.
        r.reproducer = writeReproducer(options, r.name, failure.empty() ? r.reason : failure, script);
    }

    // One object: every answer a result code, no delivery sending anything,
    // every transmission fitting the description.
    std::string replayStorm(const ModuleInfo& module, const std::vector<Call>& calls, std::vector<std::string>* script)
    {
        Driver driver(fac(), module);
        for (const Call& call : calls) {
            const Driver::Outcome outcome = driver.run(call);
            if (script != nullptr) {
                // Added before the outcome is judged, so the script ends with the call that
                // failed. The other two replays keep to the same order.
                script->push_back(driver.line(call));
            }
            const std::string what = "after `" + driver.line(call) + "`: ";
            if (call.verb == Call::Verb::Deliver || call.verb == Call::Verb::Announce) {
                if (!isResultCode(outcome.answer)) {
                    return what + "the answer " + std::to_string(outcome.answer) + " is not a result code";
                }
            }
            // Sending is allowed during an announce alone, so creation, delivery and release are
            // all held to silence.
            if (call.verb != Call::Verb::Announce && !outcome.sent.empty()) {
                return what + "it sent " + describe(outcome.sent[0]);
            }
            for (const Transmission& t : outcome.sent) {
                // The helper answers an empty text for a transmission that fits its pin.
                const std::string why = misfit(module, t);
                if (!why.empty()) {
                    return std::string(what).append("it ").append(why);
                }
            }
            if (driver.host(0).addRefCalls + driver.host(0).releaseCalls != 0) {
                return what + "the module called addRef or release on the host";
            }
        }
        return "";
    }

    // One object against the model of its module.
    std::string replayConformance(const ModuleInfo& module, const std::vector<Call>& calls,
                                  std::vector<std::string>* script)
    {
        Driver driver(fac(), module);
        std::unique_ptr<ModuleModel> model = ModuleModel::forModule(module);
        for (const Call& call : calls) {
            const Driver::Outcome outcome = driver.run(call);
            Driver::Outcome expected;
            if (call.verb == Call::Verb::Deliver) {
                // An empty value is handed to the model as a null pointer with size 0, because the
                // data pointer of an empty vector has no fixed meaning.
                expected.answer = model->deliver(call.pinId, static_cast<int32_t>(call.value.size()),
                                                 call.value.empty() ? nullptr : call.value.data());
            } else if (call.verb == Call::Verb::Announce) {
                expected.answer = model->announce(call.pinId, expected.sent);
            } else {
                // The model has no say on creation and release, so the library's own answer is
                // copied and cannot differ. The expected list stays empty, so a transmission at
                // these moments is still a difference.
                expected.answer = outcome.answer;
            }
            if (script != nullptr) {
                script->push_back(driver.line(call));
                driver.expectations(0, call, expected, *script);
            }
            const std::string difference = driver.difference(expected, outcome, "the model", "the library");
            if (!difference.empty()) {
                return "after `" + driver.line(call) + "`: " + difference;
            }
        }
        return "";
    }

    // Two objects; calls on object 2 go to both, and b must do what a does.
    std::string replayDifferential(const ModuleInfo& module, const std::vector<Call>& calls,
                                   std::vector<std::string>* script)
    {
        Driver driver(fac(), module);
        for (const Call& call : calls) {
            // Setup calls go to one object and their outcome is not compared: the two sides get
            // different calls on purpose here.
            if (call.object != 2) {
                driver.run(call);
                if (script != nullptr) {
                    script->push_back(driver.line(call));
                }
                continue;
            }
            const Call onA = {call.verb, 0, call.pinId, call.value};
            const Call onB = {call.verb, 1, call.pinId, call.value};
            // Both calls are made before anything is compared, so the objects stay in step.
            // Returning in between would leave a script in which one of them misses its last call.
            const Driver::Outcome a = driver.run(onA);
            const Driver::Outcome b = driver.run(onB);
            if (script != nullptr) {
                script->push_back(driver.line(onA));
                script->push_back(driver.line(onB));
                // States a's behaviour as what b must show, so the script fails on replay just
                // where the two objects part.
                driver.expectations(1, onB, a, *script);
            }
            const std::string difference = driver.difference(a, b, "a", "b");
            if (!difference.empty()) {
                return "after `" + driver.line(onA) + "` and the same on b: " + difference;
            }
        }
        return "";
    }

    void addLoadCycleCheck()
    {
        // The check has no expectations of its own: it fails through an exception, such as a
        // refused creation, or through the death of the child.
        add("library: loaded, used and unloaded " + std::to_string(options.loadCycles) + " times", [this](Report&) {
            // The library this process holds would keep it mapped.
            factoryPointer = nullptr;
            library.reset();
            for (int cycle = 0; cycle < options.loadCycles; ++cycle) {
                // Declared first in the cycle, so it is destroyed last: the objects and hosts are
                // gone before the library is unloaded.
                MpLibrary cycled(options.libraryPath);
                mp::IMpFactory* factory = cycled.factory();
                for (const ModuleInfo& module : options.description.modules) {
                    RecordingPinHost host;
                    std::unique_ptr<ModuleObject> object = create(factory, module, host);
                    for (const PinInfo& pin : module.pins) {
                        object->deliverBytes(pin.number, {1, 0, 0, 0});
                        object->announce(pin.number);
                    }
                }
            }
        });
    }

    const ValidateOptions& options;
    std::vector<Check> list;
    std::unique_ptr<MpLibrary> library;
    mp::IMpFactory* factoryPointer = nullptr;
};

// One line of the final report. A failure without a script leaves the reproducer empty.
struct CheckResult {
    std::string name;
    bool passed = false;
    std::string message;
    std::string reproducer;
};

std::vector<std::string> childArguments(const ValidateOptions& options, size_t first, const std::string& note)
{
    // Carries the options that shape the check list and the seeds, so the child builds the same
    // list and the index of the first check means the same on both sides. The report path is
    // absent because the parent writes the report.
    return {"validate",      options.libraryPath,
            "--description", options.descriptionPath,
            "--seed",        std::to_string(options.seed),
            "--rounds",      std::to_string(options.rounds),
            "--cycles",      std::to_string(options.loadCycles),
            "--timeout",     std::to_string(options.timeoutSeconds),
            "--reproducers", options.reproducerFolder,
            "--child-note",  note,
            "--first-check", std::to_string(first)};
}

// The words of a session line: verb, object, pin.
std::vector<std::string> wordsOf(const std::string& line)
{
    std::vector<std::string> words;
    size_t start = 0;
    // Stops after three words, since a value behind them may hold spaces of its own. "deliver a 5
    // ..." gives deliver, a and 5. A line with fewer words gives a shorter list, so callers look
    // at the size before they use the object or pin.
    while (words.size() < 3 && start < line.size()) {
        const size_t end = line.find(' ', start);
        words.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
        start = end == std::string::npos ? line.size() : end + 1;
    }
    return words;
}

// A script of the recorded session lines, shrunk by replaying candidates in
// children of their own until they no longer fail the same way. Deaths of
// one run that fail alike share one shrunk script.
std::string reproduceDeath(const ValidateOptions& options, const std::string& checkName, const ChildOutcome& death,
                           std::map<std::string, std::vector<std::string>>& shrunkByFailure)
{
    // Two deaths are taken as alike when their keys agree. The shrunk lines are then reused with
    // the new check's name and message, which saves starting many children again.
    const std::string key = failureKey(death.message);
    const auto known = shrunkByFailure.find(key);
    if (known != shrunkByFailure.end()) {
        return writeReproducer(options, checkName, death.message, known->second);
    }
    const std::string candidate = temporaryNotePath() + ".mps";
    const auto start = std::chrono::steady_clock::now();
    const auto diesAlike = [&](const std::vector<std::string>& lines) {
        // The 15 seconds cover all trials for this death, the first guesses included. Once they
        // are over every trial answers no, so shrinking runs out without accepting anything more.
        // An empty list cannot crash anything and is not tried.
        if (lines.empty() || std::chrono::steady_clock::now() - start > std::chrono::seconds(15)) {
            return false;  // out of time: keep what is known to fail
        }
        {
            // The block closes the file before the child starts, so that the child reads complete
            // lines.
            std::ofstream file(candidate, std::ios::binary);
            for (const std::string& line : lines) {
                file << line << "\n";
            }
        }
        const std::string note = temporaryNotePath();
        // A short watchdog: a call that hangs is known to hang.
        std::vector<std::string> arguments =
            playChildArguments(candidate, options.libraryPath, options.descriptionPath, options.timeoutSeconds, note);
        arguments.insert(arguments.end(), {"--child-timeout-ms", "300"});
        ChildProcess trial(arguments, note, true, true);
        const ChildOutcome outcome = trial.finish();
        // The same key is demanded, because dropping lines could bring about another death, and
        // the script would then show a different problem from the one reported.
        return outcome.died && failureKey(outcome.message) == key;
    };
    // The failing call's object alone; first its creation, the failing call
    // and the calls on the same pin.
    std::vector<std::string> lines;
    for (const std::string& line : death.record) {
        // Empty record lines are dropped, which also makes sure that the first word exists when it
        // is read further down.
        if (!line.empty()) {
            lines.push_back(line);
        }
    }
    std::vector<std::string> focused;
    if (!lines.empty()) {
        // The last recorded line is the call during which the child died, as calls are recorded
        // before they are made.
        const std::vector<std::string> last = wordsOf(lines.back());
        std::vector<std::string> sameObject;
        for (const std::string& line : lines) {
            const std::vector<std::string> words = wordsOf(line);
            if (words.size() >= 2 && last.size() >= 2 && words[1] == last[1]) {
                sameObject.push_back(line);
                if (words[0] == "create" || (words.size() >= 3 && last.size() >= 3 && words[2] == last[2])) {
                    focused.push_back(line);
                }
            }
        }
        // Two cheap guesses before the general search: the calls on the failing pin alone, then
        // all calls on the failing object. If neither dies alike, perhaps because both objects are
        // involved, the full record is shrunk.
        if (diesAlike(focused)) {
            lines = focused;
        } else if (diesAlike(sameObject)) {
            lines = sameObject;
        }
    }
    size_t creations = 0;  // a script without them does not parse
    // Just the creations at the very start are counted, because shrink can hold on to a leading
    // part only.
    while (creations < lines.size() && wordsOf(lines[creations])[0] == "create") {
        ++creations;
    }
    const std::vector<std::string> shrunk = shrink(lines, creations, diesAlike, 400);
    std::remove(candidate.c_str());
    // Kept even when the time ran out and little was removed, so the next death of this kind does
    // not pay for the search again.
    shrunkByFailure[key] = shrunk;
    return writeReproducer(options, checkName, death.message, shrunk);
}

void printResult(const CheckResult& result, std::ostream& out)
{
    if (result.passed) {
        out << "pass  " << result.name << "\n";
    } else {
        out << "FAIL  " << result.name << ": " << result.message << "\n";
        if (!result.reproducer.empty()) {
            out << "      reproducer: " << result.reproducer << "\n";
        }
    }
    // Flushed after each result, so progress is visible while a later check is still running.
    out.flush();
}

void writeReport(const ValidateOptions& options, const std::vector<CheckResult>& results, int passed, int failed)
{
    nlohmann::json checks = nlohmann::json::array();
    for (const CheckResult& result : results) {
        checks.push_back(
            {{"name", result.name},
             {"outcome", result.passed ? "pass" : "fail"},
             {"message", result.message},
             {"seed", options.seed},
             {"reproducer", result.reproducer.empty() ? nlohmann::json() : nlohmann::json(result.reproducer)}});
    }
    const nlohmann::json report = {{"library", options.libraryPath},
                                   {"description", options.descriptionPath},
                                   {"seed", options.seed},
                                   {"passed", passed},
                                   {"failed", failed},
                                   {"checks", checks}};
    std::ofstream file(options.reportPath, std::ios::binary);
    file << report.dump(2) << "\n";
    // A report that was asked for but cannot be written is an error of the run itself, so it is
    // thrown and not counted as a failed check.
    if (!file) {
        throw std::runtime_error(options.reportPath + ": cannot write the report");
    }
}

}  // namespace

// Kept in one place so that the command line of a replaying child stays the same for its callers;
// reproduceDeath adds its shorter timeout behind these.
std::vector<std::string> playChildArguments(const std::string& script, const std::string& libraryPath,
                                            const std::string& descriptionPath, int timeoutSeconds,
                                            const std::string& notePath)
{
    return {"play",          script,          "--library", libraryPath,
            "--description", descriptionPath, "--timeout", std::to_string(timeoutSeconds),
            "--child-note",  notePath};
}

void validateInChild(const ValidateOptions& options, size_t firstCheck, const std::string& notePath, std::ostream& out)
{
    // Armed before the checks are built and run, so that the note and the time limit are in place
    // by the time a check first loads the library. The option is in seconds, the argument in
    // milliseconds.
    armChild(notePath, options.timeoutSeconds * 1000);
    Validation validation(options);
    validation.runFrom(firstCheck, out);
}

int validateLibrary(const ValidateOptions& options, std::ostream& out)
{
    out << "validating " << options.libraryPath << " (seed " << options.seed << ", " << options.rounds
        << " storm calls per module)\n";
    out.flush();
    // Used for the names and the number of checks alone. No body runs in this process, so the
    // library is not loaded here.
    const Validation validation(options);
    const std::vector<Check>& checks = validation.checks();
    std::vector<CheckResult> results;
    int passed = 0;
    int failed = 0;
    const auto take = [&](CheckResult result) {
        printResult(result, out);
        (result.passed ? passed : failed) += 1;
        results.push_back(std::move(result));
    };
    std::map<std::string, std::vector<std::string>> shrunkByFailure;
    size_t next = 0;
    bool entryFailed = false;
    // Each round starts one child. If checks 0 to 2 pass and the child dies in check 3, next is 3
    // and current is 3; the death is booked on 3, next becomes 4 and a new child goes on from
    // there. A run without a death needs a single child.
    while (next < checks.size() && !entryFailed) {
        const std::string note = temporaryNotePath();
        ChildProcess child(childArguments(options, next, note), note, true);
        // Set to the first check the child should run, so that a death before its first line is
        // booked on that check.
        size_t current = next;
        bool open = false;  // a check has begun and not yet ended
        std::string reproducer;
        std::string line;
        // The child's watchdog ends a call that hangs; this only catches a
        // child that stops talking altogether.
        while (child.readLine(line, options.timeoutSeconds + 30)) {
            if (line.rfind("check ", 0) == 0) {
                current = static_cast<size_t>(std::stoul(line.substr(6)));
                open = true;
                reproducer.clear();
            } else if (line.rfind("repro ", 0) == 0) {
                // Held back until the result line arrives, and cleared at the start of each check
                // so that it cannot pass to the next one.
                reproducer = line.substr(6);
            } else if (open && (line == "pass" || line.rfind("fail ", 0) == 0)) {
                const bool ok = line == "pass";
                // A result is accepted only while a check is open, so text that the library prints
                // between checks is not mistaken for one. What follows "fail " is the reason.
                take({checks[current].name, ok, ok ? "" : line.substr(5), reproducer});
                entryFailed = current == 0 && !ok;
                open = false;
                next = current + 1;
            }
        }
        const ChildOutcome outcome = child.finish();
        // Covers a child that died and one that left in the middle of a check without dying. In
        // both cases the check gets a failure here, since no result line will come.
        if (open || outcome.died) {
            CheckResult result{checks[current].name, false, outcome.died ? outcome.message : "", ""};
            if (!outcome.died) {
                result.message =
                    "the check ended without a result (exit code " + std::to_string(outcome.exitCode) + ")";
            }
            // The place of the failure is added after the message is set and before the script is
            // made. The key for that script comes from the outcome's own message, without this
            // addition.
            if (!outcome.where.empty()) {
                result.message += " (" + outcome.where + ")";
            }
            // Without recorded calls there is nothing to replay, so a death before the first
            // recorded call has no script.
            if (outcome.died && !outcome.record.empty()) {
                result.reproducer = reproduceDeath(options, checks[current].name, outcome, shrunkByFailure);
            }
            take(result);
            entryFailed = current == 0;
            // Moves past the failed check even though it gave no result. Starting again at the
            // same one would repeat the death for ever.
            next = current + 1;
        } else if (next <= current && !entryFailed) {
            break;  // the child ended without running anything: nothing more will come
        }
    }
    out << "seed " << options.seed << " (rerun with --seed " << options.seed << ")\n";
    out << passed << " passed, " << failed << " failed\n";
    out.flush();
    // Written last, with the complete results; an empty path means that no report is wanted.
    if (!options.reportPath.empty()) {
        writeReport(options, results, passed, failed);
    }
    // The number of failures, so 0 means that every result taken was a pass.
    return failed;
}

}  // namespace mphost
