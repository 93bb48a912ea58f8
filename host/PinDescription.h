// The description of a library's modules and pins that hosts learn from a
// file beside the library (the library itself carries none).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace mphost {

enum class PinKind { Text, Bool, Float, Int };
enum class PinDirection { Read, Write, Both, None };

struct PinInfo {
    int32_t number = 0;
    std::string name;
    PinKind kind = PinKind::Int;
    PinDirection direction = PinDirection::None;

    bool written() const { return direction == PinDirection::Write || direction == PinDirection::Both; }
};

struct ModuleInfo {
    std::string id;  // UTF-8
    std::string className;
    std::vector<PinInfo> pins;

    const PinInfo* findPin(int32_t number) const;
    const PinInfo* findPin(const std::string& name) const;
};

struct LibraryDescription {
    std::vector<ModuleInfo> modules;

    const ModuleInfo* findModule(const std::string& id) const;
};

class DescriptionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads and checks a description file; the error names the file and what is
// wrong where.
LibraryDescription loadDescription(const std::string& path);

// The description file that belongs to a library: NAME.pins.json beside it.
std::string descriptionBeside(const std::string& libraryPath);

const char* kindName(PinKind kind);
const char* directionName(PinDirection direction);
int32_t datatypeCode(PinKind kind);

std::u16string utf8ToUtf16(const std::string& text);
std::string utf16ToUtf8(const std::u16string& text);

// A raw pin value as a person reads it: text "abc" (6 bytes), int 7, bool true,
// float 1.5; values that do not fit the kind are shown as bytes.
std::string formatValue(PinKind kind, const std::vector<uint8_t>& bytes);

}  // namespace mphost
