// The description of a library's modules and pins that hosts learn from a
// file beside the library (the library itself carries none).
#pragma once

#include <cstdint>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "../base/Paths.h"
#include "PinKinds.h"
#include "Values.h"

namespace mphost {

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
    std::string text;  // what it was read from, to hand on as it is

    const ModuleInfo* findModule(const std::string& id) const;
};

class DescriptionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads and checks a description file; the error names the file and what is
// wrong where.
LibraryDescription loadDescription(const std::string& path);
// The same for a description's text; path names it in errors.
LibraryDescription parseDescription(const std::string& path, const std::string& text);

// The description file that belongs to a library: NAME.pins.json beside it.
std::string descriptionBeside(const std::string& libraryPath);

const char* directionName(PinDirection direction);

// Why a transmission does not fit the module's description (an undescribed
// pin, one the module only reads, a voice, a size or value the kind does not
// have), or "" when it fits.
std::string misfit(const ModuleInfo& module, const Transmission& transmission);

// The values no arithmetic survives ("NaN", "infinity") that deliveries to
// one object held: what it may pass on. A delivery notes its value; a
// transmission of one that none held is marked, for misfit to name.
using NonFiniteValues = std::set<std::string>;
void noteDelivered(const ModuleInfo& module, int32_t pinId, const Bytes& value, NonFiniteValues& given);
void markNotGiven(const ModuleInfo& module, Transmission& transmission, const NonFiniteValues& given);

}  // namespace mphost
