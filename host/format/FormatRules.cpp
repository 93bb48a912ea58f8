/*
 * Judges what a module library answered against the rules of the format, without calling the
 * library itself. Each misfit function takes values the host has already collected and returns a
 * sentence saying what is wrong, or an empty string when the rule holds. Unwritten output is
 * recognised by what the caller put there first: stalePointer() in an out argument, a fill unit in
 * a text buffer. BuildTextHistory alone keeps state between calls, so its buffers must be filled
 * with nextFill() and judged in the order of the calls.
 */
#include "FormatRules.h"

#include <algorithm>
#include <cstdio>

#include "PinKinds.h"
#include "Values.h"

namespace mphost {

std::string resultWord(int32_t result)
{
    switch (result) {
    case mp::MP_RESULT_OK:
        return "OK";
    case mp::MP_RESULT_FAIL:
        return "FAIL";
    case mp::MP_RESULT_UNSUPPORTED:
        return "UNSUPPORTED";
    default:
        return std::to_string(result);
    }
}

std::string buildTextMisfit(int32_t capacity, const std::vector<char16_t>& units, char16_t fill)
{
    if (capacity <= 0) {
        return units.empty() ? "" : "capacity " + std::to_string(capacity) + " wrote into the buffer";
    }
    const auto terminator = std::find(units.begin(), units.end(), u'\0');
    if (terminator == units.end()) {
        return "capacity " + std::to_string(capacity) + " left no terminator in the buffer";
    }
    // With capacity 8 and the text "abc" the terminator is unit 3, so units 4 to 7 must still hold
    // the fill.
    for (auto unit = terminator + 1; unit != units.end(); ++unit) {
        if (*unit != fill) {
            return "capacity " + std::to_string(capacity) + " wrote after the terminator, at unit " +
                   std::to_string(unit - units.begin());
        }
    }
    return "";
}

std::string queryMisfit(int32_t answer, void* out, const void* object)
{
    if (answer == mp::MP_RESULT_OK) {
        // An out that still equals stalePointer() was never written, which counts the same as null
        // here.
        if (out == nullptr || out == stalePointer()) {
            return "it answered OK and left no interface in out";
        }
        return out == object ? "" : "it answered another pointer than the object's own";
    }
    if (answer != mp::MP_RESULT_UNSUPPORTED) {
        return "it answered " + resultWord(answer) + ", expected OK or UNSUPPORTED";
    }
    return out == nullptr ? "" : "it refused and left out set";
}

std::string refusalMisfit(int32_t answer, void* out)
{
    // Only refusals are judged: an OK answer passes whatever out holds.
    return answer == mp::MP_RESULT_OK || out == nullptr ? "" : "refused and left out set";
}

std::string releasedQueryMisfit(int32_t count, int32_t held)
{
    if (count == held) {
        return "";
    }
    // If the host holds 1 and the query added nothing, releasing its result answers 0: the host's
    // own reference was given up and the object is gone.
    if (count <= 0) {
        return "it answered OK without adding a reference: releasing what it handed out answered " +
               std::to_string(count) + " and destroyed the object, while the host holds " + std::to_string(held);
    }
    return "releasing what it handed out answered the count " + std::to_string(count) + ", where the host holds " +
           std::to_string(held);
}

std::string hostReferencesMisfit(int addRefCalls, int releaseCalls)
{
    if (addRefCalls == 0 && releaseCalls == 0) {
        return "";
    }
    return "the module called addRef or release on the host (" + std::to_string(addRefCalls) + " and " +
           std::to_string(releaseCalls) + " times), which it must never do";
}

std::string sameFactoryMisfit(void* first, void* now)
{
    if (now == nullptr || now == stalePointer()) {
        return "it handed out no factory";
    }
    // On the first call the caller passes the same pointer twice, so only the test above can fail.
    return now == first ? "" : "it handed out another object than on its first call";
}

std::string BuildTextHistory::misfit(int32_t capacity, const std::vector<char16_t>& units)
{
    // Read before the counter moves on, so it is the fill the caller used for this buffer.
    const char16_t fill = nextFill();
    ++calls;
    std::string why = buildTextMisfit(capacity, units, fill);
    if (!why.empty() || capacity <= 0) {
        return why;
    }
    const std::u16string text(units.begin(), std::find(units.begin(), units.end(), u'\0'));
    // A text that fills all but the terminator counts as cut, even if it happens to fit exactly:
    // "abc" at capacity 4 might have gone on.
    const bool cut = static_cast<int32_t>(text.size()) == capacity - 1;
    if (!known) {
        longest = text;
        known = true;
        wasCut = cut;
        return "";
    }
    // Where this text first differs from the longest, and why it may.
    const auto differing = [&] {
        size_t at = 0;
        while (at < text.size() && at < longest.size() && text[at] == longest[at]) {
            ++at;
        }
        if (at < text.size() && text[at] == fill) {
            return ": unit " + std::to_string(at) + " is what the buffer held before the call (the library left it " +
                   "unwritten)";
        }
        return ": unit " + std::to_string(at) +
               " differs between calls (the library copies memory it did not set, or changes its text)";
    };
    // A text that fits is the whole text; one cut short is its start.
    if (!cut && !wasCut && text != longest) {
        return "capacity " + std::to_string(capacity) + " gave \"" + utf16ToUtf8(text) + "\", an earlier call \"" +
               utf16ToUtf8(longest) + "\"" + differing();
    }
    const std::u16string& shorter = text.size() < longest.size() ? text : longest;
    const std::u16string& longer = text.size() < longest.size() ? longest : text;
    // When either text may be cut, the shorter must be the start of the longer: "abc" at capacity
    // 4 agrees with "abcdef" at capacity 16.
    if (longer.compare(0, shorter.size(), shorter) != 0) {
        return "capacity " + std::to_string(capacity) + " gave \"" + utf16ToUtf8(text) +
               "\", which is not the same text cut as \"" + utf16ToUtf8(longest) + "\"" + differing();
    }
    if (text.size() > longest.size()) {
        longest = text;
        wasCut = cut;
    }
    return "";
}

void* stalePointer()
{
    // The address of a static is never null and differs from that of any other object; the value
    // behind it is not used.
    static int marker;
    return &marker;
}

std::string controlUnits(const std::u16string& text)
{
    std::string found;
    for (size_t i = 0; i < text.size(); ++i) {
        const char16_t unit = text[i];
        // Covers the controls below the space, and U+007F to U+009F.
        if (unit < 0x20 || (unit >= 0x7F && unit < 0xA0)) {
            // The longest entry, with a separator and a 20-digit index, takes 37 characters and
            // the terminator.
            char shown[40];
            std::snprintf(shown, sizeof(shown), "%sunit %zu is U+%04X", found.empty() ? "" : ", ", i,
                          static_cast<unsigned>(unit));
            found += shown;
        }
    }
    return found;
}

}  // namespace mphost
