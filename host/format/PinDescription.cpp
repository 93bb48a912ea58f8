/*
 * Turns the JSON text that describes a library's modules and pins into a LibraryDescription, then
 * holds what a module transmits against it. Loading reads the file whole and hands it to the
 * parser, which stops at the first fault with a DescriptionError naming the path and the place.
 * For transmissions, the values delivered to a module are noted first, each transmission is then
 * marked against those notes, and the misfit check reads the mark. The functions keep no state of
 * their own: the set of notes belongs to the caller.
 */
#include "PinDescription.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

namespace mphost {

namespace {

struct DirectionName {
    PinDirection direction;
    const char* name;
};
// Read in both directions: the parser looks up a direction by its word, and directionName looks up
// the word by direction. A new direction needs its entry here, or its word is refused and its name
// prints as "?".
constexpr DirectionName directions[] = {{PinDirection::Read, "read"},
                                        {PinDirection::Write, "write"},
                                        {PinDirection::Both, "both"},
                                        {PinDirection::None, "none"}};

// The entry of a name table with that name, or null.
template <class Entry, size_t count>
const Entry* byName(const Entry (&table)[count], const std::string& name)
{
    for (const Entry& entry : table) {
        if (name == entry.name) {
            return &entry;
        }
    }
    return nullptr;
}

// "text, bool, float or int"
std::string kindWords()
{
    // Built from the kind table, so the message follows when a kind is added. The first word is
    // tested for first, so a table of one kind yields the bare word without " or ".
    std::string words;
    const auto& kinds = pinKinds();
    for (size_t i = 0; i < kinds.size(); ++i) {
        words += (i == 0 ? "" : i + 1 == kinds.size() ? " or " : ", ") + std::string(kinds[i].word);
    }
    return words;
}

// Always throws, and [[noreturn]] tells the compiler so. Callers rely on it: they dereference a
// looked-up pointer right after the null check that calls this.
[[noreturn]] void invalid(const std::string& path, const std::string& where, const std::string& what)
{
    throw DescriptionError(path + ": " + where + ": " + what);
}

// The result refers into the object passed in, so the parsed document must outlive it.
const nlohmann::json& member(const nlohmann::json& object, const char* key, nlohmann::json::value_t type,
                             const std::string& path, const std::string& where)
{
    const auto found = object.find(key);
    if (found == object.end()) {
        invalid(path, where, std::string("missing \"") + key + "\"");
    }
    // The JSON library stores a parsed 5 as unsigned and -5 as a signed integer, so asking for an
    // integer has to accept both. A 5.0 is a float and is refused.
    const bool fits =
        found->type() == type || (type == nlohmann::json::value_t::number_integer && found->is_number_unsigned());
    if (!fits) {
        invalid(path, where, std::string("\"") + key + "\" has the wrong type");
    }
    return *found;
}

}  // namespace

// The pointer leads into the pins vector, so adding a pin may invalidate it. Null means no pin has
// that number.
const PinInfo* ModuleInfo::findPin(int32_t number) const
{
    for (const PinInfo& pin : pins) {
        if (pin.number == number) {
            return &pin;
        }
    }
    return nullptr;
}

const PinInfo* ModuleInfo::findPin(const std::string& name) const
{
    for (const PinInfo& pin : pins) {
        if (pin.name == name) {
            return &pin;
        }
    }
    return nullptr;
}

// The parser also calls this while modules is still growing, to detect a repeated id. The pointer
// does not survive a later push_back.
const ModuleInfo* LibraryDescription::findModule(const std::string& id) const
{
    for (const ModuleInfo& module : modules) {
        if (module.id == id) {
            return &module;
        }
    }
    return nullptr;
}

LibraryDescription loadDescription(const std::string& path)
{
    // Binary mode keeps line endings as they are in the file, so the text stored in the
    // description matches its bytes.
    std::ifstream file(filePath(path), std::ios::binary);
    if (!file) {
        throw DescriptionError(path + ": cannot open the pin description");
    }
    std::ostringstream text;
    text << file.rdbuf();
    return parseDescription(path, text.str());
}

LibraryDescription parseDescription(const std::string& path, const std::string& text)
{
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& error) {
        // Also a number too large for any type, which is not a parse error.
        throw DescriptionError(path + ": not valid JSON: " + error.what());
    }
    using Type = nlohmann::json::value_t;
    if (!document.is_object()) {
        invalid(path, "top level", "expected an object");
    }
    LibraryDescription description;
    description.text = text;
    const nlohmann::json& modules = member(document, "modules", Type::array, path, "top level");
    for (size_t m = 0; m < modules.size(); ++m) {
        const std::string where = "modules[" + std::to_string(m) + "]";
        const nlohmann::json& entry = modules[m];
        if (!entry.is_object()) {
            invalid(path, where, "expected an object");
        }
        ModuleInfo module;
        module.id = member(entry, "id", Type::string, path, where).get<std::string>();
        // The class is optional: when it is missing or not a string, className keeps its default
        // and loading goes on. The contains test must come first, because operator[] on a const
        // object requires the key to exist.
        if (entry.contains("class") && entry["class"].is_string()) {
            module.className = entry["class"].get<std::string>();
        }
        if (description.findModule(module.id) != nullptr) {
            invalid(path, where, "the id \"" + module.id + "\" is described twice");
        }
        const nlohmann::json& pins = member(entry, "pins", Type::array, path, where);
        // Begun afresh for each module, so pin numbers need be unique only within one module; two
        // modules may both have a pin 1.
        std::set<int32_t> numbers;
        for (size_t p = 0; p < pins.size(); ++p) {
            const std::string pinWhere = where + ".pins[" + std::to_string(p) + "]";
            const nlohmann::json& pinEntry = pins[p];
            if (!pinEntry.is_object()) {
                invalid(path, pinWhere, "expected an object");
            }
            PinInfo pin;
            const auto number = member(pinEntry, "number", Type::number_integer, path, pinWhere).get<int64_t>();
            // Tested while the value is still 64 bits wide: 2147483648 is refused here, whereas
            // the cast alone would make it -2147483648.
            if (number < INT32_MIN || number > INT32_MAX) {
                invalid(path, pinWhere, "the number does not fit 32 bits");
            }
            pin.number = static_cast<int32_t>(number);
            pin.name = member(pinEntry, "name", Type::string, path, pinWhere).get<std::string>();
            // Keeps a name distinguishable from a pin number by its first character: "7th" and
            // "-gain" are refused, "gain7" is accepted.
            if (pin.name.empty() || (pin.name[0] >= '0' && pin.name[0] <= '9') || pin.name[0] == '-') {
                invalid(path, pinWhere, "a pin name must not be empty or start like a number");
            }
            const std::string kind = member(pinEntry, "kind", Type::string, path, pinWhere).get<std::string>();
            const std::string direction =
                member(pinEntry, "direction", Type::string, path, pinWhere).get<std::string>();
            const PinKindInfo* knownKind = kindByWord(kind);
            if (knownKind == nullptr) {
                invalid(path, pinWhere, "unknown kind \"" + kind + "\"; expected " + kindWords());
            }
            pin.kind = knownKind->kind;
            const DirectionName* knownDirection = byName(directions, direction);
            if (knownDirection == nullptr) {
                invalid(path, pinWhere, "unknown direction \"" + direction + "\"; expected read, write, both or none");
            }
            pin.direction = knownDirection->direction;
            if (!numbers.insert(pin.number).second) {
                invalid(path, pinWhere, "pin " + std::to_string(pin.number) + " is described twice");
            }
            // The pin is appended only after this test, so the search sees just the earlier pins
            // and cannot match the pin itself.
            if (module.findPin(pin.name) != nullptr) {
                invalid(path, pinWhere, "the name \"" + pin.name + "\" is used twice");
            }
            module.pins.push_back(pin);
        }
        description.modules.push_back(std::move(module));
    }
    return description;
}

std::string descriptionBeside(const std::string& libraryPath)
{
    const size_t slash = libraryPath.find_last_of("/\\");
    const size_t dot = libraryPath.find_last_of('.');
    // A dot counts as the start of an extension only after the last separator.
    // "/opt/v1.2/libmix.so" gives "/opt/v1.2/libmix.pins.json"; in "/opt/v1.2/libmix" the last dot
    // is at 7 and the slash at 9, so the whole path is the stem.
    const std::string stem = (dot != std::string::npos && (slash == std::string::npos || dot > slash))
                                 ? libraryPath.substr(0, dot)
                                 : libraryPath;
    return stem + ".pins.json";
}

const char* directionName(PinDirection direction)
{
    for (const DirectionName& d : directions) {
        if (d.direction == direction) {
            return d.name;
        }
    }
    return "?";
}

// Why a transmission does not fit the description, or "" when it does.
std::string misfit(const ModuleInfo& module, const Transmission& t)
{
    // The tests run in order and the first that fails gives the answer. This one precedes the pin
    // lookup, so it is reported even for a pin the description does not name.
    if (t.unbackedSize != 0) {
        return "sent pin " + std::to_string(t.pinId) + " " + unbackedText(t.unbackedSize);
    }
    const PinInfo* pin = module.findPin(t.pinId);
    if (pin == nullptr) {
        return "sent pin " + std::to_string(t.pinId) + ", which the description does not name";
    }
    if (!pin->written()) {
        return "sent pin " + std::to_string(t.pinId) + " " + pin->name + ", which the description says it " +
               (pin->direction == PinDirection::Read ? "only reads" : "neither reads nor sends");
    }
    if (t.voice != 0) {
        return "sent pin " + std::to_string(t.pinId) + " with voice " + std::to_string(t.voice);
    }
    // Reports only what markNotGiven stored in the transmission, so that call has to come before
    // this one.
    if (t.nonFiniteNotGiven != nullptr) {
        return "sent " + std::string(kindName(pin->kind)) + " pin " + std::to_string(t.pinId) + " " +
               t.nonFiniteNotGiven +
               ", which no value the host delivered to it held: a host carries it into every module downstream";
    }
    const std::string why = kindInfo(pin->kind).misfit(t.bytes);
    return why.empty() ? ""
                       : "sent " + std::string(kindName(pin->kind)) + " pin " + std::to_string(t.pinId) + " " + why;
}

// Adds the word for a non-finite value to the set and ignores pins the description does not name.
// The set holds words without pin numbers, so a word noted for one pin also counts for
// transmissions from other pins marked against the same set.
void noteDelivered(const ModuleInfo& module, int32_t pinId, const Bytes& value, NonFiniteValues& given)
{
    if (const PinInfo* pin = module.findPin(pinId)) {
        if (const char* word = kindInfo(pin->kind).nonFinite(value)) {
            given.insert(word);
        }
    }
}

void markNotGiven(const ModuleInfo& module, Transmission& transmission, const NonFiniteValues& given)
{
    const PinInfo* pin = module.findPin(transmission.pinId);
    const char* word = pin != nullptr ? kindInfo(pin->kind).nonFinite(transmission.bytes) : nullptr;
    // Assigned in every case, so an earlier mark is cleared when the value is finite, was given,
    // or belongs to an unknown pin, which misfit reports separately. Deliveries must be noted
    // beforehand, or a value merely passed on is marked as not given.
    transmission.nonFiniteNotGiven = word != nullptr && given.count(word) == 0 ? word : nullptr;
}

}  // namespace mphost
