// The rules of the format that every host holds a library to, whoever
// makes the calls (a check, a script): what queryInterface must leave in out,
// and how build information is terminated and cut.
#pragma once

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

namespace mphost {

// "OK", "FAIL", "UNSUPPORTED", or the number.
std::string resultWord(int32_t result);

// What the host's version holds until getBuildInformation stores one.
constexpr int32_t unstoredVersion = INT32_MIN;

// What a host's build-text buffer holds before a call: two patterns that
// differ in every unit, taken in turn, so that a unit the library did not
// write differs between two calls.
constexpr char16_t fillUnits[2] = {0xCAFE, 0x3501};

// Why build information written into a buffer of `capacity` units (handed
// over filled with `fill`) breaks the format's rules, or "".
std::string buildTextMisfit(int32_t capacity, const std::vector<char16_t>& units, char16_t fill);

// Why a queryInterface of `object` that answered `answer` and left `out`
// (handed over as stalePointer()) breaks the rules of identity, or "".
std::string queryMisfit(int32_t answer, void* out, const void* object);

// Why a creation that did not answer OK and left `out` (handed over as
// stalePointer()) breaks the rules, or "".
std::string refusalMisfit(int32_t answer, void* out);

// Why releasing the reference a queryInterface of an object handed out,
// which answered `count`, breaks the rules of counting when the host still
// holds `held` references of its own, or "".
std::string releasedQueryMisfit(int32_t count, int32_t held);

// Why an object that called addRef and release on the host's own identity
// that many times breaks the rules (the host must outlive its objects, so
// they hold no reference of it), or "".
std::string hostReferencesMisfit(int addRefCalls, int releaseCalls);

// Why the entry, which handed out `now` after handing out `first` (the same
// on its first call), breaks the rule of one factory, or "".
std::string sameFactoryMisfit(void* first, void* now);

// A pointer value no call of a library should leave behind in an out
// argument.
void* stalePointer();

// The build texts of one library seen so far: every call must give the
// same text, cut to the capacity, unit for unit whatever the buffer held.
class BuildTextHistory {
public:
    // What the next call's buffer is filled with.
    char16_t nextFill() const { return fillUnits[calls % 2]; }
    // Why this call's buffer (filled with nextFill()) breaks the rules, or "".
    std::string misfit(int32_t capacity, const std::vector<char16_t>& units);

private:
    size_t calls = 0;
    bool known = false;
    bool wasCut = false;
    std::u16string longest;
};

// The units of a text a person cannot see (controls), or "": "unit 3 is
// U+0007".
std::string controlUnits(const std::u16string& text);

}  // namespace mphost
