// The library's entry and its factory: one factory, its identity, its build
// information, and what it refuses to create.
#include <array>

#include "../../session/Session.h"
#include "../ValidateOptions.h"
#include "Check.h"

namespace mphost {

namespace {

// Refused creations, then one the factory must still make, replayed so that
// a failure leaves a script.
void expectRefused(CheckContext& c, std::vector<Call> calls)
{
    const ModuleInfo* still = c.description.modules.empty() ? nullptr : &c.description.modules[0];
    if (still != nullptr) {
        calls.push_back({Call::Verb::Create, Target::A});
        calls.push_back({Call::Verb::Release, Target::A});
    }
    c.passes(calls, 0, c.engine().expected(still));
}

void descriptionNamesModules(CheckContext& c)
{
    c.expect(!c.description.modules.empty(), "the description names no module: nothing to check");
}

void entryExported(CheckContext& c)
{
    c.expect(c.library().entry() != nullptr, "not found");
    const std::string slow = slowLoad(c.library().loadSeconds());
    if (!slow.empty()) {
        c.warn(slow);
    }
}

void entrySameFactory(CheckContext& c)
{
    c.passes({Call::getFactory(), Call::getFactory()}, 0, c.engine().expected(nullptr));
}

// The factory's queries go through the call engine, so that a failure
// leaves a script of them.
void factoryQueryInterface(CheckContext& c)
{
    std::vector<Call> calls = {Call::query(Target::Factory, mp::MP_IID_UNKNOWN),
                               Call::query(Target::Factory, mp::MP_IID_FACTORY)};
    for (const mp::MpGuid& refused : {mp::MP_IID_USER_INTERFACE, mp::MP_IID_PIN_HOST}) {
        calls.push_back(Call::query(Target::Factory, refused, mp::MP_RESULT_UNSUPPORTED));
    }
    for (int i = 0; i < 16; ++i) {
        calls.push_back(Call::query(Target::Factory, randomGuid(c.random), mp::MP_RESULT_UNSUPPORTED));
    }
    c.passes(calls, 0, c.engine().expected(nullptr));
}

// A host may release the factory any number of times (its own bookkeeping,
// or a reference it never took); the factory's life is the library's.
constexpr int factoryAddRefs = 8;
constexpr int factoryReleases = 32;
// What this format's factories answer. No host relies on either; a factory
// that answers a count is named, not failed.
constexpr int32_t formatAddRefAnswer = 16;
constexpr int32_t formatReleaseAnswer = 1;

void factoryNotCounted(CheckContext& c)
{
    std::vector<Call> calls(factoryAddRefs, Call(Call::Verb::AddRef, Target::Factory));
    calls.insert(calls.end(), factoryReleases, Call(Call::Verb::Release, Target::Factory));
    // Then it must still be the factory: its identity, its text, and an
    // object of the first module made and released.
    calls.push_back(Call::query(Target::Factory, mp::MP_IID_UNKNOWN));
    calls.push_back(Call::query(Target::Factory, mp::MP_IID_FACTORY));
    calls.push_back(Call::buildInformation(64));
    expectRefused(c, calls);
    if (c.failed()) {
        return;
    }
    mp::IMpFactory* factory = c.factory();
    const int32_t added = countFactory(factory, true, c.recorder());
    const int32_t released = countFactory(factory, false, c.recorder());
    if (added != formatAddRefAnswer || released != formatReleaseAnswer) {
        c.warn("addRef answered " + std::to_string(added) + " and release " + std::to_string(released) +
               ", where this format's factories answer " + std::to_string(formatAddRefAnswer) + " and " +
               std::to_string(formatReleaseAnswer) + " (no host relies on either)");
    }
}

void factoryBuildInformation(CheckContext& c)
{
    // The format fixes how the text is cut and terminated, not what it
    // says. The whole text first, then every capacity that cuts it and a few
    // that do not, then the capacities that must write nothing.
    Driver driver(c.factory(), nullptr, c.recorder());
    const Outcome whole = driver.run(Call::buildInformation(64));
    const auto end = std::find(whole.units.begin(), whole.units.end(), u'\0');
    const std::u16string text(whole.units.begin(), end);
    if (!c.expect(whole.version != unstoredVersion, "getBuildInformation stored no version") ||
        !c.expect(end != whole.units.end(), "a text of 64 units or more, or no terminator")) {
        return;
    }
    if (whole.version != 30000) {
        c.warn("version " + std::to_string(whole.version) + ": hosts of this format expect 30000");
    }
    const std::string controls = controlUnits(text);
    if (!controls.empty()) {
        c.warn("the build text holds characters a person cannot see (" + controls + ")");
    }
    // The whole text twice, into buffers filled with different patterns, so
    // that every unit the library did not write shows.
    std::vector<Call> calls = {Call::buildInformation(64), Call::buildInformation(64)};
    for (int32_t capacity = 1; capacity <= static_cast<int32_t>(text.size()) + 3; ++capacity) {
        calls.push_back(Call::buildInformation(capacity));
    }
    calls.push_back(Call::buildInformation(0));
    calls.push_back(Call::buildInformation(-1));
    c.passes(calls, 0, c.engine().expected(nullptr));
}

void factoryUnknownIds(CheckContext& c)
{
    std::vector<std::u16string> ids = {u""};
    for (const ModuleInfo& module : c.description.modules) {
        const std::u16string id = utf8ToUtf16(module.id);
        std::u16string lower = id;
        std::u16string upper = id;
        for (char16_t& unit : lower) {
            unit = (unit >= u'A' && unit <= u'Z') ? static_cast<char16_t>(unit + 32) : unit;
        }
        for (char16_t& unit : upper) {
            unit = (unit >= u'a' && unit <= u'z') ? static_cast<char16_t>(unit - 32) : unit;
        }
        for (const std::u16string& candidate :
             {lower, upper, id + u" ", id + u"X", u"X" + id, id.substr(0, id.size() - 1), id.substr(1)}) {
            if (!c.description.findModule(utf16ToUtf8(candidate))) {
                ids.push_back(candidate);
            }
        }
    }
    for (int i = 0; i < 16; ++i) {
        std::u16string id;
        for (uint32_t n = 1 + c.random.below(30); n > 0; --n) {
            id.push_back(static_cast<char16_t>(1 + c.random.below(0xFFFE)));
        }
        ids.push_back(id);
    }
    std::vector<Call> calls;
    for (const std::u16string& id : ids) {
        for (int32_t kind : {0, 1}) {
            calls.push_back(Call::createRefused(id, kind, true, mp::MP_RESULT_UNSUPPORTED));
        }
    }
    expectRefused(c, calls);
}

void factoryOtherKinds(CheckContext& c)
{
    std::vector<Call> calls;
    for (const ModuleInfo& module : c.description.modules) {
        for (int32_t kind : {0, 2, -1, static_cast<int32_t>(c.random.next() | 4)}) {
            calls.push_back(Call::createRefused(utf8ToUtf16(module.id), kind, true, mp::MP_RESULT_UNSUPPORTED));
        }
    }
    expectRefused(c, calls);
}

void factoryHostWithoutPinHost(CheckContext& c)
{
    std::vector<Call> calls;
    for (const ModuleInfo& module : c.description.modules) {
        calls.push_back(Call::createRefused(utf8ToUtf16(module.id), mp::MP_KIND_GUI, false, mp::MP_RESULT_FAIL));
    }
    expectRefused(c, calls);
}

}  // namespace

std::vector<CheckRow> entryAndFactoryChecks()
{
    return {
        {"description.names-modules", "the description names a module to check", Scope::Library,
         descriptionNamesModules},
        {"entry.exported", "MP_GetFactory is exported", Scope::Library, entryExported},
        {"entry.same-factory", "the same factory on every call", Scope::Library, entrySameFactory},
        {"factory.query-interface", "queryInterface answers its identifiers and refuses the rest", Scope::Factory,
         factoryQueryInterface},
        {"factory.not-counted", "the factory survives any number of releases", Scope::Factory, factoryNotCounted},
        {"factory.build-information", "build information, cut at every capacity", Scope::Factory,
         factoryBuildInformation},
        {"factory.unknown-ids-refused", "unknown ids are refused", Scope::Factory, factoryUnknownIds},
        {"factory.other-kinds-refused", "kinds other than GUI are refused", Scope::Factory, factoryOtherKinds},
        {"factory.host-without-pin-host-refused", "a host without a pin host is refused", Scope::Factory,
         factoryHostWithoutPinHost},
    };
}

}  // namespace mphost
