/*
 * Turns a JSON pin description into checked module and pin records, and converts and prints the
 * raw values those pins carry. Loading stops at the first problem with a DescriptionError that
 * names the file and the place, so a caller gets a complete description or none. Two constant
 * tables tie the kinds and directions to their spelled names and serve both the parsing and the
 * printing side. The text conversions and the value formatter keep no state and can be called in
 * any order.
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

struct KindName {
    PinKind kind;
    const char* name;
    int32_t datatype;
};
// A new kind needs a row here, or loading rejects its name, kindName gives "?" and datatypeCode
// gives 0.
constexpr KindName kinds[] = {
    {PinKind::Text, "text", 1}, {PinKind::Bool, "bool", 4}, {PinKind::Float, "float", 6}, {PinKind::Int, "int", 8}};

struct DirectionName {
    PinDirection direction;
    const char* name;
};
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

// Builds messages such as FILE: modules[0].pins[2]: missing "kind". Being noreturn, it lets
// callers use a looked-up entry right after the check without an else branch.
[[noreturn]] void invalid(const std::string& path, const std::string& where, const std::string& what)
{
    throw DescriptionError(path + ": " + where + ": " + what);
}

// Returns a reference into object, not a copy, so the parsed document has to outlive the result.
const nlohmann::json& member(const nlohmann::json& object, const char* key, nlohmann::json::value_t type,
                             const std::string& path, const std::string& where)
{
    const auto found = object.find(key);
    if (found == object.end()) {
        invalid(path, where, std::string("missing \"") + key + "\"");
    }
    // The JSON library stores a parsed 7 as unsigned and -7 as signed integer. Both count as
    // integers here; without the second test ordinary pin numbers would be refused.
    const bool fits =
        found->type() == type || (type == nlohmann::json::value_t::number_integer && found->is_number_unsigned());
    if (!fits) {
        invalid(path, where, std::string("\"") + key + "\" has the wrong type");
    }
    return *found;
}

std::string hexBytes(const std::vector<uint8_t>& bytes)
{
    std::string text = "bytes";
    for (uint8_t byte : bytes) {
        // Exactly a blank, two hex digits and the terminating zero.
        char hex[4];
        std::snprintf(hex, sizeof(hex), " %02X", byte);
        text += hex;
    }
    return bytes.empty() ? "no bytes" : text;
}

}  // namespace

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
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw DescriptionError(path + ": cannot open the pin description");
    }
    nlohmann::json document;
    try {
        document = nlohmann::json::parse(file);
    } catch (const nlohmann::json::parse_error& error) {
        throw DescriptionError(path + ": not valid JSON: " + error.what());
    }
    using Type = nlohmann::json::value_t;
    if (!document.is_object()) {
        invalid(path, "top level", "expected an object");
    }
    LibraryDescription description;
    const nlohmann::json& modules = member(document, "modules", Type::array, path, "top level");
    for (size_t m = 0; m < modules.size(); ++m) {
        const std::string where = "modules[" + std::to_string(m) + "]";
        const nlohmann::json& entry = modules[m];
        if (!entry.is_object()) {
            invalid(path, where, "expected an object");
        }
        ModuleInfo module;
        module.id = member(entry, "id", Type::string, path, where).get<std::string>();
        // The class name is optional: when it is absent or not a string, className stays empty and
        // loading goes on.
        if (entry.contains("class") && entry["class"].is_string()) {
            module.className = entry["class"].get<std::string>();
        }
        // The module is appended at the end of the loop body, so this search meets earlier modules
        // and not the one being read.
        if (description.findModule(module.id) != nullptr) {
            invalid(path, where, "the id \"" + module.id + "\" is described twice");
        }
        const nlohmann::json& pins = member(entry, "pins", Type::array, path, where);
        // Made anew for each module, so two modules may use the same pin number while one module
        // may not repeat it.
        std::set<int32_t> numbers;
        for (size_t p = 0; p < pins.size(); ++p) {
            const std::string pinWhere = where + ".pins[" + std::to_string(p) + "]";
            const nlohmann::json& pinEntry = pins[p];
            if (!pinEntry.is_object()) {
                invalid(path, pinWhere, "expected an object");
            }
            PinInfo pin;
            // Read as 64 bits so that the range can be tested before narrowing: 2147483648 is
            // reported instead of turning into a negative pin number.
            const auto number = member(pinEntry, "number", Type::number_integer, path, pinWhere).get<int64_t>();
            if (number < INT32_MIN || number > INT32_MAX) {
                invalid(path, pinWhere, "the number does not fit 32 bits");
            }
            pin.number = static_cast<int32_t>(number);
            pin.name = member(pinEntry, "name", Type::string, path, pinWhere).get<std::string>();
            // Names such as "3abc" or "-x" are refused, which keeps a pin name distinguishable
            // from a pin number.
            if (pin.name.empty() || (pin.name[0] >= '0' && pin.name[0] <= '9') || pin.name[0] == '-') {
                invalid(path, pinWhere, "a pin name must not be empty or start like a number");
            }
            const std::string kind = member(pinEntry, "kind", Type::string, path, pinWhere).get<std::string>();
            const std::string direction =
                member(pinEntry, "direction", Type::string, path, pinWhere).get<std::string>();
            const KindName* knownKind = byName(kinds, kind);
            if (knownKind == nullptr) {
                invalid(path, pinWhere, "unknown kind \"" + kind + "\"; expected text, bool, float or int");
            }
            pin.kind = knownKind->kind;
            const DirectionName* knownDirection = byName(directions, direction);
            if (knownDirection == nullptr) {
                invalid(path, pinWhere, "unknown direction \"" + direction + "\"; expected read, write, both or none");
            }
            pin.direction = knownDirection->direction;
            // insert reports false in second when the number was already in the set.
            if (!numbers.insert(pin.number).second) {
                invalid(path, pinWhere, "pin " + std::to_string(pin.number) + " is described twice");
            }
            if (module.findPin(pin.name) != nullptr) {
                invalid(path, pinWhere, "the name \"" + pin.name + "\" is used twice");
            }
            module.pins.push_back(pin);
        }
        description.modules.push_back(std::move(module));
    }
    return description;
}

// Replaces the extension, or appends when there is none: out/mod.dll gives out/mod.pins.json. A
// dot counts as the start of an extension only after the last separator, so lib.d/mod gives
// lib.d/mod.pins.json rather than lib.pins.json.
std::string descriptionBeside(const std::string& libraryPath)
{
    const size_t slash = libraryPath.find_last_of("/\\");
    const size_t dot = libraryPath.find_last_of('.');
    const std::string stem = (dot != std::string::npos && (slash == std::string::npos || dot > slash))
                                 ? libraryPath.substr(0, dot)
                                 : libraryPath;
    return stem + ".pins.json";
}

const char* kindName(PinKind kind)
{
    for (const KindName& k : kinds) {
        if (k.kind == kind) {
            return k.name;
        }
    }
    return "?";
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

int32_t datatypeCode(PinKind kind)
{
    for (const KindName& k : kinds) {
        if (k.kind == kind) {
            return k.datatype;
        }
    }
    return 0;
}

std::u16string utf8ToUtf16(const std::string& text)
{
    std::u16string units;
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        uint32_t point = lead;
        size_t length = 1;
        // The lead byte tells the sequence length, and the mask keeps its payload bits. For C3 A9
        // the lead gives 3 and length 2; the loop below then makes (3 << 6) | 0x29, which is 0xE9.
        if (lead >= 0xF0) {
            point = lead & 0x07;
            length = 4;
        } else if (lead >= 0xE0) {
            point = lead & 0x0F;
            length = 3;
        } else if (lead >= 0xC0) {
            point = lead & 0x1F;
            length = 2;
        }
        // The second bound keeps a sequence cut off by the end of the text from reading past it.
        for (size_t k = 1; k < length && i + k < text.size(); ++k) {
            point = (point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        i += length;
        // Points above 16 bits become a surrogate pair. 0x1F600 less 0x10000 is 0xF600; its upper
        // bits give D83D and its low ten bits DE00.
        if (point >= 0x10000) {
            point -= 0x10000;
            units.push_back(static_cast<char16_t>(0xD800 + (point >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + (point & 0x3FF)));
        } else {
            units.push_back(static_cast<char16_t>(point));
        }
    }
    return units;
}

std::string utf16ToUtf8(const std::u16string& text)
{
    std::string bytes;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t point = text[i];
        // Joins a high surrogate with the low one after it: D83D DE00 gives 0x10000 + 0xF400 +
        // 0x200 = 0x1F600. The extra increment skips the second unit, which would otherwise be
        // encoded again by itself.
        if (point >= 0xD800 && point < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            point = 0x10000 + ((point - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        if (point < 0x80) {
            bytes.push_back(static_cast<char>(point));
        } else if (point < 0x800) {
            bytes.push_back(static_cast<char>(0xC0 | (point >> 6)));
            // Continuation bytes carry six bits each under the marker 0x80. In the three-byte form
            // below, 0x20AC becomes E2 82 AC.
            bytes.push_back(static_cast<char>(0x80 | (point & 0x3F)));
        } else if (point < 0x10000) {
            bytes.push_back(static_cast<char>(0xE0 | (point >> 12)));
            bytes.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
            bytes.push_back(static_cast<char>(0x80 | (point & 0x3F)));
        } else {
            bytes.push_back(static_cast<char>(0xF0 | (point >> 18)));
            bytes.push_back(static_cast<char>(0x80 | ((point >> 12) & 0x3F)));
            bytes.push_back(static_cast<char>(0x80 | ((point >> 6) & 0x3F)));
            bytes.push_back(static_cast<char>(0x80 | (point & 0x3F)));
        }
    }
    return bytes;
}

std::string formatValue(PinKind kind, const std::vector<uint8_t>& bytes)
{
    switch (kind) {
    case PinKind::Text: {
        // Text is made of two-byte units, so an odd size cannot be split into them and the raw
        // bytes are shown instead.
        if (bytes.size() % 2 != 0) {
            return "text with an odd " + hexBytes(bytes);
        }
        std::u16string units(bytes.size() / 2, u'\0');
        for (size_t i = 0; i < units.size(); ++i) {
            // Units are put together low byte first, whatever the byte order of the machine: 61 00
            // is the letter a.
            units[i] = static_cast<char16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
        }
        std::string shown;
        // Counts units, not bytes. Longer text is cut with "...", while the byte count at the end
        // still gives the full size.
        const size_t limit = 60;
        for (size_t i = 0; i < units.size() && i < limit; ++i) {
            const char16_t unit = units[i];
            // Quotes and backslashes are escaped so that the closing quote stays recognisable.
            if (unit == u'"' || unit == u'\\') {
                shown += '\\';
                shown += static_cast<char>(unit);
            } else if (unit >= 0x20 && unit < 0x7F) {
                shown += static_cast<char>(unit);
            } else {
                // An escape takes six characters and the terminating zero, which fits the eight.
                char escape[8];
                std::snprintf(escape, sizeof(escape), "\\u%04X", static_cast<unsigned>(unit));
                shown += escape;
            }
        }
        if (units.size() > limit) {
            shown += "...";
        }
        return "text \"" + shown + "\" (" + std::to_string(bytes.size()) + " bytes)";
    }
    case PinKind::Bool:
        // A single byte other than 0 or 1 is not rounded to true: 02 is shown as "bool bytes 02".
        if (bytes.size() == 1 && bytes[0] <= 1) {
            return bytes[0] == 1 ? "bool true" : "bool false";
        }
        return "bool " + hexBytes(bytes);
    case PinKind::Int:
        if (bytes.size() == 4) {
            int32_t value = 0;
            // memcpy is used because the byte buffer holds no int32_t object that could be read
            // through a cast pointer.
            std::memcpy(&value, bytes.data(), 4);
            return "int " + std::to_string(value);
        }
        return "int " + hexBytes(bytes);
    case PinKind::Float:
        if (bytes.size() == 4) {
            float value = 0;
            std::memcpy(&value, bytes.data(), 4);
            // A stream prints up to six significant digits without trailing zeros, so 1.5 reads
            // "1.5", where std::to_string would give "1.500000".
            std::ostringstream out;
            out << value;
            return "float " + out.str();
        }
        return "float " + hexBytes(bytes);
    }
    // Reached when kind holds none of the listed values; the bytes are then shown without a kind
    // name.
    return hexBytes(bytes);
}

}  // namespace mphost
