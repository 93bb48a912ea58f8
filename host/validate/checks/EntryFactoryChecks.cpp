// The library's entry and its factory: one factory, its identity, its build
// information, and what it refuses to create.
#include <array>

#include "../../session/Session.h"
#include "../ValidateOptions.h"
#include "Check.h"

namespace mphost {

namespace {

// Skip reason shared by the two checks below that need an id the library accepts; without one, a
// refusal would say nothing about the kind or the host being tested.
constexpr const char* noKnownModule = "no module of the description is one the library has";

// Refused creations, then one the factory must still make, replayed so that
// a failure leaves a script.
void expectRefused(CheckContext& c, std::vector<Call> calls)
{
    // Null when the library has none of the described modules. The refusals are still replayed
    // then, just without the creation that would follow them.
    const ModuleInfo* still = c.knownModules.empty() ? nullptr : c.knownModules[0];
    if (still != nullptr) {
        // Placed after the refusals so that a factory which answers them correctly but is damaged
        // by them is still caught. The release keeps the object from outliving the sequence.
        calls.push_back({Call::Verb::Create, Target::A});
        calls.push_back({Call::Verb::Release, Target::A});
    }
    // The list was taken by value because of the two calls appended above; the caller's own list
    // stays as it was. The expectations are built for the same module that is created, or for
    // none.
    c.passes(calls, 0, c.engine().expected(still));
}

void descriptionNamesModules(CheckContext& c)
{
    // Looks at the description alone and calls nothing in the library, so it gives a verdict
    // whatever the library does.
    c.expect(!c.description.modules.empty(), "the description names no module: nothing to check");
}

// The described id is one the library has: created once and released. Any
// other failure of the creation is for the module's own checks to name.
void moduleKnown(CheckContext& c)
{
    // Drives the creation directly, not as a replayed sequence, because it must look at the code
    // the factory answered before deciding whether this check is concerned.
    const ModuleInfo& module = c.module();
    Driver driver(c.factory(), &module, c.recorder());
    const Call create(Call::Verb::Create, Target::A);
    // A creation that fails arrives as an exception, so the release is reached only when there is
    // an object to release.
    try {
        driver.run(create);
        driver.run({Call::Verb::Release, Target::A});
    } catch (const CreationFailed& failure) {
        // Another code, such as FAIL, is deliberately dropped here and leaves the check without a
        // failure: the library recognised the id, and later checks of the module report what went
        // wrong.
        if (failure.answered == mp::MP_RESULT_UNSUPPORTED) {
            c.fail("the library has no module \"" + module.id +
                   "\": createModuleInstance answered UNSUPPORTED for it; is the id in " +
                   fileNameOf(c.descriptionPath) + " the one the library registers?");
            // play makes the same creation, and fails the same way.
            c.script = {driver.line(create)};
            // The exception's own text goes with the script, not the longer message above, since
            // replaying the creation produces this text.
            c.scriptFailure = failure.what();
        }
    }
}

// Fails when the entry was not found; a slow load on its own gives only a warning.
void entryExported(CheckContext& c)
{
    c.expect(c.library().entry() != nullptr, "not found");
    // An empty text means the load was quick enough; otherwise the text is itself the warning.
    const std::string slow = slowLoad(c.library().loadSeconds());
    if (!slow.empty()) {
        c.warn(slow);
    }
}

// Both calls are in one sequence so that the second answer can be held against the first. No
// module is involved, hence the null.
void entrySameFactory(CheckContext& c)
{
    c.passes({Call::getFactory(), Call::getFactory()}, 0, c.engine().expected(nullptr));
}

// The factory's queries go through the call engine, so that a failure
// leaves a script of them.
void factoryQueryInterface(CheckContext& c)
{
    // The two identifiers the factory must answer come first, followed by 2 of other interfaces
    // and 16 random ones it must refuse: 20 queries in one sequence.
    std::vector<Call> calls = {Call::query(Target::Factory, mp::MP_IID_UNKNOWN),
                               Call::query(Target::Factory, mp::MP_IID_FACTORY)};
    // These are identifiers the format does define, but for other objects. A factory that answers
    // whatever it recognises, instead of what it implements, fails here although it would refuse a
    // random identifier.
    for (const mp::MpGuid& refused : {mp::MP_IID_USER_INTERFACE, mp::MP_IID_PIN_HOST}) {
        calls.push_back(Call::query(Target::Factory, refused, mp::MP_RESULT_UNSUPPORTED));
    }
    // A random identifier is 128 bits or close to it, so the chance of hitting one of the
    // factory's own two is negligible and is not guarded against.
    for (int i = 0; i < 16; ++i) {
        calls.push_back(Call::query(Target::Factory, randomGuid(c.random), mp::MP_RESULT_UNSUPPORTED));
    }
    c.passes(calls, 0, c.engine().expected(nullptr));
}

// A host may release the factory any number of times (its own bookkeeping,
// or a reference it never took); the factory's life is the library's.
constexpr int factoryAddRefs = 8;
// Must stay well above factoryAddRefs. With 8 added and 32 released, the factory is released 24
// times more than it was added to, so one that counts from 1 would reach zero at the ninth
// release, far before the end.
constexpr int factoryReleases = 32;
// What this format's factories answer. No host relies on either; a factory
// that answers a count is named, not failed.
constexpr int32_t formatAddRefAnswer = 16;
// Compared only for the warning at the end of factoryNotCounted; another answer does not fail the
// check. The explanation of that check prints this value as well.
constexpr int32_t formatReleaseAnswer = 1;

// Works in two stages: a replayed sequence that can fail the check, then a single addRef and
// release whose answers can only lead to a warning.
void factoryNotCounted(CheckContext& c)
{
    // The parentheses matter: they select the constructor that makes eight copies of one call,
    // where braces could be read as a list of elements.
    std::vector<Call> calls(factoryAddRefs, Call(Call::Verb::AddRef, Target::Factory));
    calls.insert(calls.end(), factoryReleases, Call(Call::Verb::Release, Target::Factory));
    // Then it must still be the factory: its identity, its text, and an
    // object of the first module made and released.
    calls.push_back(Call::query(Target::Factory, mp::MP_IID_UNKNOWN));
    // Uses after the releases are what reveal a factory that destroyed itself; the releases alone
    // might pass unnoticed.
    calls.push_back(Call::query(Target::Factory, mp::MP_IID_FACTORY));
    calls.push_back(Call::buildInformation(64));
    // The list holds no refused creation. The function is used for what it adds at the end, the
    // creation and release of an object of the first known module, and it then replays everything.
    expectRefused(c, calls);
    // A factory that failed the sequence may no longer be there to call, so it is not touched
    // again.
    if (c.failed()) {
        return;
    }
    mp::IMpFactory* factory = c.factory();
    // The flag chooses the operation: true calls addRef, false calls release. One of each is made,
    // so these two calls leave even a counting factory where it was.
    const int32_t added = countFactory(factory, true, c.recorder());
    const int32_t released = countFactory(factory, false, c.recorder());
    // Either answer being different is enough, and the warning then prints both beside the usual
    // ones, so that it can be seen which was off.
    if (added != formatAddRefAnswer || released != formatReleaseAnswer) {
        c.warn("addRef answered " + std::to_string(added) + " and release " + std::to_string(released) +
               ", where this format's factories answer " + std::to_string(formatAddRefAnswer) + " and " +
               std::to_string(formatReleaseAnswer) + " (no host relies on either)");
    }
}

// Asks once for the whole text to learn its length, then builds from that length the capacities to
// replay. The first call must come first, because the loop's end depends on its result.
void factoryBuildInformation(CheckContext& c)
{
    // The format fixes how the text is cut and terminated, not what it
    // says. The whole text first, then every capacity that cuts it and a few
    // that do not, then the capacities that must write nothing.
    Driver driver(c.factory(), nullptr, c.recorder());
    // 64 units are expected to hold the whole text with its terminator, which limits the text to
    // 63 units.
    const Outcome whole = driver.run(Call::buildInformation(64));
    // Finds the first zero unit. If there is none, end is the end of the buffer and text takes in
    // all of it; that case is rejected just below, before text is used.
    const auto end = std::find(whole.units.begin(), whole.units.end(), u'\0');
    const std::u16string text(whole.units.begin(), end);
    // The two conditions are tested in order, and the second is not reached if the first fails, so
    // one failure is recorded. The version is compared with a marker for a value the library never
    // stored. Going on without a terminator would make the capacities below meaningless.
    if (!c.expect(whole.version != unstoredVersion, "getBuildInformation stored no version") ||
        !c.expect(end != whole.units.end(), "a text of 64 units or more, or no terminator")) {
        return;
    }
    // Another version gives a warning and the check continues, since how the text is cut does not
    // depend on it.
    if (whole.version != 30000) {
        c.warn("version " + std::to_string(whole.version) + ": hosts of this format expect 30000");
    }
    // Lists the offending units as text, empty when there are none, so that the warning can show
    // characters that would not be visible in the build text itself.
    const std::string controls = controlUnits(text);
    if (!controls.empty()) {
        c.warn("the build text holds characters a person cannot see (" + controls + ")");
    }
    // The whole text twice, into buffers filled with different patterns, so
    // that every unit the library did not write shows.
    std::vector<Call> calls = {Call::buildInformation(64), Call::buildInformation(64)};
    // For a text of 10 units this runs from 1 to 13. Capacities 1 to 10 have to cut it, 11 is the
    // first with room for the text and its terminator, and 12 and 13 leave units to spare. The
    // size is cast so that the comparison is between signed numbers.
    for (int32_t capacity = 1; capacity <= static_cast<int32_t>(text.size()) + 3; ++capacity) {
        calls.push_back(Call::buildInformation(capacity));
    }
    // With no room even for a terminator, a library that writes one without looking at the
    // capacity is caught here.
    calls.push_back(Call::buildInformation(0));
    // The capacity is signed. A library that treats it as unsigned would take -1 for 4294967295
    // and copy the whole text, where nothing may be written.
    calls.push_back(Call::buildInformation(-1));
    c.passes(calls, 0, c.engine().expected(nullptr));
}

// Collects ids that must be refused, from near misses of real ones to random text, and asks for
// each with two kinds. It does not skip when no module is known: the empty id and the random ones
// can still be tested.
void factoryUnknownIds(CheckContext& c)
{
    // Starts with the empty id, which a lookup by prefix would match to any module.
    std::vector<std::u16string> ids = {u""};
    for (const ModuleInfo* module : c.knownModules) {
        const std::u16string id = utf8ToUtf16(module->id);
        std::u16string lower = id;
        std::u16string upper = id;
        for (char16_t& unit : lower) {
            // Only the ASCII letters are changed, by the fixed distance of 32 between the cases:
            // 'G' 0x47 becomes 'g' 0x67. Other units stay as they are, so no locale is involved.
            unit = (unit >= u'A' && unit <= u'Z') ? static_cast<char16_t>(unit + 32) : unit;
        }
        for (char16_t& unit : upper) {
            unit = (unit >= u'a' && unit <= u'z') ? static_cast<char16_t>(unit - 32) : unit;
        }
        // For the id "Gain" the candidates are "gain", "GAIN", "Gain ", "GainX", "XGain", "Gai"
        // and "ain". They catch lookups that ignore case, trim blanks, or compare only the
        // beginning or the end.
        for (const std::u16string& candidate :
             {lower, upper, id + u" ", id + u"X", u"X" + id, id.substr(0, id.size() - 1), id.substr(1)}) {
            // A near miss may be a real id: for the module "gain" the lower-case form is the id
            // itself, and a library may have both "Gain" and "GainX". Those are dropped by looking
            // in the whole description, not just among the known modules, as a refusal must not be
            // demanded for them.
            if (!c.description.findModule(utf16ToUtf8(candidate))) {
                ids.push_back(candidate);
            }
        }
    }
    for (int i = 0; i < 16; ++i) {
        std::u16string id;
        // The length is drawn once, in the loop's first part, and lies between 1 and 30, so none
        // of these repeats the empty id.
        for (uint32_t n = 1 + c.random.below(30); n > 0; --n) {
            // Units run from 1 to 0xFFFE. Zero is kept out because the id is passed as a
            // terminated text, and a zero inside would shorten it to another id than the one
            // recorded. Unpaired surrogates can occur, so the library also meets ids that are not
            // well-formed UTF-16.
            id.push_back(static_cast<char16_t>(1 + c.random.below(0xFFFE)));
        }
        ids.push_back(id);
    }
    std::vector<Call> calls;
    for (const std::u16string& id : ids) {
        // Kind 1 is GUI, so there the id is the only thing wrong with the request; with kind 0
        // both are wrong, and the answer must still be UNSUPPORTED.
        for (int32_t kind : {0, 1}) {
            // The true stands for a host that does offer its pin host, so the refusal cannot be
            // put down to the host.
            calls.push_back(Call::createRefused(id, kind, true, mp::MP_RESULT_UNSUPPORTED));
        }
    }
    expectRefused(c, calls);
}

// The opposite arrangement to factoryUnknownIds: the ids are real and the host is complete, so the
// kind is the only reason to refuse.
void factoryOtherKinds(CheckContext& c)
{
    if (c.knownModules.empty()) {
        c.skip(noKnownModule);
        return;
    }
    std::vector<Call> calls;
    for (const ModuleInfo* module : c.knownModules) {
        // Setting bit 2 of the random number keeps the one valid kind, 1, out of the list, and 0
        // and 2 as well: a drawn 1 becomes 5. Large and negative kinds come up this way too.
        for (int32_t kind : {0, 2, -1, static_cast<int32_t>(c.random.next() | 4)}) {
            calls.push_back(Call::createRefused(utf8ToUtf16(module->id), kind, true, mp::MP_RESULT_UNSUPPORTED));
        }
    }
    // The creation added at the end uses the proper kind, so a factory that simply refuses
    // everything does not pass.
    expectRefused(c, calls);
}

// Id and kind are both valid here and only the host is lacking, which is why the expected answer
// is FAIL and not the UNSUPPORTED of the two checks before it.
void factoryHostWithoutPinHost(CheckContext& c)
{
    if (c.knownModules.empty()) {
        c.skip(noKnownModule);
        return;
    }
    std::vector<Call> calls;
    for (const ModuleInfo* module : c.knownModules) {
        // The false makes the host refuse the pin host identifier when the library asks for it. A
        // library that never asks creates the object, and that is the failure looked for.
        calls.push_back(Call::createRefused(utf8ToUtf16(module->id), mp::MP_KIND_GUI, false, mp::MP_RESULT_FAIL));
    }
    expectRefused(c, calls);
}

}  // namespace

// The explanations repeat facts of the functions above and need to change with them. The text of
// factory.not-counted builds its numbers from the constants, so it follows them by itself;
// elsewhere, such as the kinds 0, 2 and -1 or the version 30000, the values are written out and
// must be edited by hand.
std::vector<CheckRow> entryAndFactoryChecks()
{
    return {
        {"description.names-modules", "the description names a module to check", Scope::Library,
         descriptionNamesModules,
         Explanation{
             std::string("The pin description names at least one module, so that there is something to check."),
             std::string("A library checked against an empty description passes every module check by having none; the "
                         "result would mean nothing."),
             std::string("The description (--description, or NAME.pins.json beside the library) is read before "
                         "anything runs; a description that does not parse is refused with the place and the reason."),
             std::string("Whether the description names every module the library offers: a module it leaves out is not "
                         "checked."),
             std::string("\"names no module\": a description written for another library, or an empty modules list; "
                         "list each module's id and its pins.")}},
        {"entry.exported", "MP_GetFactory is exported", Scope::Library, entryExported,
         Explanation{
             std::string("The library loads and exports MP_GetFactory, the entry a host looks up by name."),
             std::string(
                 "A host that cannot load the library, or cannot find its entry, shows no module of it at all."),
             std::string("The library is loaded in a child process as a host loads it (LoadLibraryExW with the "
                         "library's folder first on Windows, dlopen natively) and MP_GetFactory is looked up; its "
                         "loading is timed, and a load over 1 s is a warning."),
             std::string("An entry exported under another name that a particular host also accepts."),
             std::string("\"does not export MP_GetFactory: it exports ...\": the entry under the name a compiler "
                         "gave it, with the fix: _MP_GetFactory@4 (Microsoft's __stdcall decoration: a .def file "
                         "that says EXPORTS MP_GetFactory), MP_GetFactory@4 (MinGW's: -Wl,--kill-at), a C++ name "
                         "(?MP_GetFactory@@..., _Z13MP_GetFactoryPPv: declare it extern \"C\"), other letters. \"it "
                         "exports no function at all\": the entry not exported. \"none of the N functions\": a "
                         "library of another format. \"cannot load library\": see library.not-loaded. The other "
                         "checks are skipped, said in one line.")}},
        {"entry.same-factory", "the same factory on every call", Scope::Library, entrySameFactory,
         Explanation{
             std::string("MP_GetFactory answers OK and hands out the same factory on every call."),
             std::string("A host asks for the factory more than once and compares what it gets; a new object each time "
                         "leaks, and identity checks fail."),
             std::string("MP_GetFactory is called several times; every answer must be OK and every pointer the same."),
             std::string("A factory that changes later, after calls this check does not make."),
             std::string("\"not the same factory\": the entry makes a new factory each call; keep one, made once (a "
                         "static object), and hand it out every time. \"refused MP_IID_FACTORY\": the identity the "
                         "entry hands out does not answer the factory's own identifier; answer it with the factory, "
                         "and OK.")}},
        {"description.modules-known", "the library knows the described id", Scope::Module, moduleKnown,
         Explanation{
             std::string("Each module the description names is one the library creates: createModuleInstance does "
                         "not refuse its id as unknown. It runs before any other check creates a module."),
             std::string("A host that asks for an id the library does not register shows no module at all; every "
                         "other check of that module would fail for the description's mistake, not the library's."),
             std::string("Each described module is created once, on a host that offers its pin host, and released. "
                         "Only the answer UNSUPPORTED fails: a FAIL, or a crash, is the module's own fault, which "
                         "its later checks name."),
             std::string("The ids the library does register: this format has no call that lists them, so mphost "
                         "cannot say which id was meant (there is no \"did you mean\" for a module id)."),
             std::string("\"the library has no module\": the id in the description differs from the one the "
                         "library passes to its registration (a typo, another letter case, a blank, the id of "
                         "another library); copy the id from the library's source into the description. A library "
                         "that registers nothing (its registrations never ran, for example a static library whose "
                         "objects the linker dropped) has no module of any id.")},
         nullptr, "the library has no module of this id (description.modules-known)", false, true},
        {"factory.query-interface", "queryInterface answers its identifiers and refuses the rest", Scope::Factory,
         factoryQueryInterface,
         Explanation{
             std::string("The factory's queryInterface answers its own two identifiers with itself, and refuses every "
                         "other one, leaving out null."),
             std::string("A host reaches the factory through queryInterface; a wrong answer, or a stale pointer left "
                         "in out on a refusal, makes it call into the wrong table of functions."),
             std::string("queryInterface is called with the unknown and the factory identifiers, and with others, each "
                         "identifier in guarded memory; every answer is held to the result codes of the format."),
             std::string("Identifiers a host may ask for that this format does not name."),
             std::string(
                 "\"left out set\": a refusal that does not clear out; set *out = nullptr before answering "
                 "UNSUPPORTED. \"answered\" another code: a comparison of identifiers that is wrong, or a factory that "
                 "hands itself out for any identifier.")}},
        {"factory.not-counted", "the factory survives any number of releases", Scope::Factory, factoryNotCounted,
         Explanation{
             std::string("The factory does not count references: it survives any number of releases, and still answers "
                         "and creates objects after them."),
             std::string("Hosts release the factory more often than they add to it, since the format's factory is not "
                         "counted; a factory that destroys itself at 0 crashes the host later, at a random place."),
             std::string("The factory is addRefed ") + std::to_string(factoryAddRefs) + " times and released " +
                 std::to_string(factoryReleases) +
                 " times; it must then still answer its two identities and its build text, and create and release an "
                 "object. Answers other than " +
                 std::to_string(formatAddRefAnswer) + " and " + std::to_string(formatReleaseAnswer) +
                 " are a warning only.",
             std::string("A factory that fails after more releases than these."),
             std::string("\"crashed ... in release() of the factory\": the factory deletes itself when its count "
                         "reaches 0; make its addRef and release keep no state.")}},
        {"factory.build-information", "build information, cut at every capacity", Scope::Factory,
         factoryBuildInformation,
         Explanation{
             std::string("getBuildInformation stores a version and a build text that is terminated and cut at every "
                         "capacity, the same on every call, unit for unit."),
             std::string("A host shows the build text in its about box; a text written past its buffer corrupts the "
                         "host's memory, and an unterminated one shows garbage."),
             std::string("The call is made with every capacity from 0 up past the text's length, the buffer ending at "
                         "an inaccessible page and filled with one of two patterns that differ in every unit, the "
                         "stack below the call painted anew each time. A version other than 30000, or characters a "
                         "person cannot see, are warnings."),
             std::string("A text that depends on the time or the machine, if it is the same on every call of one run."),
             std::string("\"crashed: wrote past\": the terminator written past the capacity; copy at most capacity - 1 "
                         "units and then the zero. \"differs\" between calls or a unit left as the pattern: a unit "
                         "left unwritten or copied from memory never set.")}},
        {"factory.unknown-ids-refused", "unknown ids are refused", Scope::Factory, factoryUnknownIds,
         Explanation{
             std::string("createModuleInstance refuses an id it does not know with UNSUPPORTED and leaves out null."),
             std::string("A host asks a library for ids of other libraries; a library that creates something for them, "
                         "or leaves a stale pointer, hands the host an object it cannot use."),
             std::string("Ids the library does not offer are asked for (near misses, an empty text, a long one), the "
                         "id text and out in guarded memory."),
             std::string("Ids only a particular host asks for."),
             std::string("\"answered OK\" for an unknown id: a lookup that matches a prefix or ignores case, or the id "
                         "not compared at all (a factory of one module); compare the whole id. \"left out set\": clear "
                         "*out first.")}},
        {"factory.other-kinds-refused", "kinds other than GUI are refused", Scope::Factory, factoryOtherKinds,
         Explanation{std::string("createModuleInstance refuses every kind other than GUI (1) with UNSUPPORTED."),
                     std::string("A host asks for other kinds of objects too; answering them with a GUI object makes "
                                 "the host call functions the object does not have."),
                     std::string("Each known id is asked for with kinds 0, 2, -1 and others, out in guarded memory."),
                     std::string("Kinds a host never asks for."),
                     std::string("\"answered OK\" for kind 2: the kind is not compared; refuse any kind but 1.")}},
        {"factory.host-without-pin-host-refused", "a host without a pin host is refused", Scope::Factory,
         factoryHostWithoutPinHost,
         Explanation{
             std::string("createModuleInstance answers FAIL when the host object offers no pin host interface."),
             std::string("A module that keeps a host without a pin host calls functions it lacks on its first "
                         "transmission, and crashes the host."),
             std::string("Each known id is created with a host whose queryInterface refuses the pin host identifier."),
             std::string("A module that asks for the pin host later, not in createModuleInstance."),
             std::string("\"answered OK\": the pin host not asked for, or the answer of the host's queryInterface not "
                         "looked at; answer FAIL when it refuses.")}},
    };
}

}  // namespace mphost
