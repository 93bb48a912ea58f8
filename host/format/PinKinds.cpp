/*
 * Keeps one table with a row of plain functions per pin kind, and the conversions those functions
 * share. Values travel as raw bytes: parse makes them from a session literal, receive puts
 * delivered bytes into what a pin holds, misfit judges bytes that were sent, and format and
 * literal turn them back into text. The lookups hand out entries of that table, and formatValue
 * goes through it after first looking for the allocation watch's fill. The table does not change
 * once built.
 */
#include "PinKinds.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "../../interfaces/MpAbi.h"
#include "../base/FillPatterns.h"
#include "../base/Hex.h"
#include "Values.h"

namespace mphost {

namespace {

// Copies instead of casting the pointer, as delivered data need not be aligned for an int32_t. The
// caller makes sure that four bytes are there.
int32_t wordOf(const uint8_t* bytes)
{
    int32_t value = 0;
    std::memcpy(&value, bytes, 4);
    return value;
}

// Integer and float: only four bytes are a value; other sizes are the
// library's choice.
Delivery receiveWord(Bytes& held, int32_t size, const uint8_t* data)
{
    // Returns before touching held, so the pin keeps its earlier value.
    if (size != 4) {
        return Delivery::Unspecified;
    }
    held.assign(data, data + 4);
    return Delivery::Taken;
}

std::string misfitWord(const Bytes& sent)
{
    return sent.size() == 4 ? "" : "with " + std::to_string(sent.size()) + " bytes";
}

Bytes randomWord(Random& random)
{
    // Small numbers from -2 to 13, or else any 32 bits. The float entry uses this too and takes
    // the bytes as a bit pattern, not as a converted number.
    if (random.chance(70)) {
        return intBytes(static_cast<int32_t>(random.below(16)) - 2);
    }
    return random.bytes(4);
}

// One code unit as the session grammar escapes it.
std::string unitEscape(char16_t unit)
{
    std::string escape = "\\u";
    appendHex(escape, unit, 4);
    return escape;
}

// The lead byte carries the length and the top bits, each further byte six bits under 0x80: U+20AC
// becomes E2 82 AC. Surrogates are not looked for here; escapedUnits joins or escapes them first.
void appendUtf8(std::string& text, char32_t point)
{
    if (point < 0x80) {
        text += static_cast<char>(point);
    } else if (point < 0x800) {
        text += static_cast<char>(0xC0 | (point >> 6));
        text += static_cast<char>(0x80 | (point & 0x3F));
    } else if (point < 0x10000) {
        text += static_cast<char>(0xE0 | (point >> 12));
        text += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (point & 0x3F));
    } else {
        text += static_cast<char>(0xF0 | (point >> 18));
        text += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
        text += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
        text += static_cast<char>(0x80 | (point & 0x3F));
    }
}

// Characters that would change how a terminal shows the rest of the line,
// or break it: controls, bidirectional controls, line and paragraph
// separators.
bool hidesItself(char32_t point)
{
    // Each of these lies below 0x10000, so escapedUnits can test a single code unit without
    // joining a pair first.
    return point < 0x20 || (point >= 0x7F && point < 0xA0) || point == 0x061C || point == 0x200E || point == 0x200F ||
           (point >= 0x2028 && point <= 0x202E) || (point >= 0x2066 && point <= 0x2069);
}

// The first `units` code units of a raw text in the session grammar's
// quotes: '"' and '\\' escaped. A script keeps everything outside printable
// ASCII as \uXXXX, so that it survives any editor; a transcript shows
// printable characters as UTF-8 and escapes only the ones that hide
// themselves and unpaired surrogates.
std::string escapedUnits(const Bytes& raw, size_t units, bool asUtf8)
{
    std::string text;
    // Low byte first whatever the host's byte order. Nothing checks the index, so units may be at
    // most raw.size() / 2.
    const auto unitAt = [&raw](size_t i) { return static_cast<char16_t>(raw[2 * i] | (raw[2 * i + 1] << 8)); };
    for (size_t i = 0; i < units; ++i) {
        const char16_t unit = unitAt(i);
        // The bound is units, not the end of raw: when formatText cuts a text between the halves
        // of a pair, the half left over counts as unpaired and is escaped.
        const bool pairStarts =
            unit >= 0xD800 && unit < 0xDC00 && i + 1 < units && unitAt(i + 1) >= 0xDC00 && unitAt(i + 1) < 0xE000;
        const bool surrogate = unit >= 0xD800 && unit < 0xE000;
        if (unit == u'"' || unit == u'\\') {
            text += '\\';
            text += static_cast<char>(unit);
        } else if (unit >= 0x20 && unit < 0x7F) {
            text += static_cast<char>(unit);
        } else if (!asUtf8 || (surrogate && !pairStarts) || hidesItself(unit)) {
            text += unitEscape(unit);
        } else if (pairStarts) {
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The low half is used up
            // here, so the index skips it; otherwise the next round would escape it as unpaired.
            appendUtf8(text, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (unitAt(i + 1) - 0xDC00));
            ++i;
        } else {
            appendUtf8(text, unit);
        }
    }
    return text;
}

// Whether the value holds memory fresh from the allocation watch: a
// number made of it whole, or a text with a unit of it.
bool holdsFreshFill(PinKind kind, const Bytes& raw)
{
    if (kind == PinKind::Text) {
        // Steps by whole units: two fill bytes that straddle a unit boundary do not count.
        for (size_t i = 0; i + 1 < raw.size(); i += 2) {
            if (raw[i] == freshFill && raw[i + 1] == freshFill) {
                return true;
            }
        }
        return false;
    }
    // all_of holds for an empty range, so an empty value has to be ruled out first.
    return !raw.empty() && std::all_of(raw.begin(), raw.end(), [](uint8_t byte) { return byte == freshFill; });
}

std::string formatText(const Bytes& raw)
{
    if (raw.size() % 2 != 0) {
        return "text of an odd size, " + hexBytes(raw);
    }
    const size_t units = raw.size() / 2;
    const size_t limit = 60;
    std::string shown = escapedUnits(raw, units < limit ? units : limit, true);
    if (units > limit) {
        shown += "...";
    }
    return "text \"" + shown + "\" (" + std::to_string(raw.size()) + " bytes)";
}

// A text in the session grammar's quotes, every unit outside printable
// ASCII written as \uXXXX.
std::string literalText(const Bytes& raw)
{
    if (raw.size() % 2 != 0) {
        return "";
    }
    // A long text that is a short one repeated is written so: "ab" * 65536.
    const size_t units = raw.size() / 2;
    // Comparing the text with itself shifted by one period proves the repetition, and the
    // remainder test that the last copy is whole. Shorter periods come first, so 256 units of
    // "abab..." fail at 1, match at 2 and give "ab" * 128. Without a period of up to 64 units the
    // text is written in full.
    for (size_t period = 1; units >= compactTextUnits && period <= 64 && period * 2 <= units; ++period) {
        if (units % period == 0 &&
            std::equal(raw.begin() + static_cast<ptrdiff_t>(period * 2), raw.end(), raw.begin())) {
            const Bytes once(raw.begin(), raw.begin() + static_cast<ptrdiff_t>(period * 2));
            return "\"" + escapedUnits(once, period, false) + "\" * " + std::to_string(units / period);
        }
    }
    const std::string text = "\"" + escapedUnits(raw, units, false);
    return text + "\"";
}

// Mostly letters, which read well in a reproducer; now and then any units.
Bytes randomText(Random& random)
{
    const size_t units = random.below(24);
    if (random.chance(20)) {
        return random.bytes(2 * units);
    }
    std::u16string text;
    for (size_t i = 0; i < units; ++i) {
        text.push_back(static_cast<char16_t>(u'a' + random.below(26)));
    }
    return textBytes(text);
}

// Built on first use, so that static initialisers elsewhere may use it.
const char* noNonFinite(const Bytes& /*raw*/)
{
    return nullptr;
}

// The name returned is a string literal, so a caller may keep the pointer. A size other than four
// gives null, as misfitWord reports that case on its own.
const char* floatNonFinite(const Bytes& raw)
{
    if (raw.size() != 4) {
        return nullptr;
    }
    float value = 0;
    std::memcpy(&value, raw.data(), 4);
    return std::isnan(value) ? "NaN" : std::isinf(value) ? (value > 0 ? "infinity" : "-infinity") : nullptr;
}

// Entries are filled by position, so their order must match the fields of PinKindInfo, and the
// lambdas capture nothing because the fields are plain function pointers. The vector is const and
// static, so references and pointers into it stay valid while the program runs.
const std::vector<PinKindInfo>& kindTable()
{
    static const std::vector<PinKindInfo> kinds = {
        {PinKind::Text, "text", mp::MP_DATATYPE_TEXT, true, "a text", []() { return Bytes{}; },
         [](Bytes& held, int32_t size, const uint8_t* data) {
             // Drops an odd last byte: seven delivered bytes leave six held, and size 0 leaves an
             // empty text.
             held.assign(data, data + static_cast<ptrdiff_t>(size / 2) * 2);
             return Delivery::Taken;
         },
         [](const Bytes& sent) -> std::string {
             return sent.size() % 2 == 0 ? "" : "with an odd size " + std::to_string(sent.size());
         },
         [](const std::string& literal, Bytes& raw) {
             raw = textBytes(utf8ToUtf16(literal));
             return true;
         },
         formatText, literalText, randomText, noNonFinite},
        {PinKind::Bool, "bool", mp::MP_DATATYPE_BOOL, false, "true or false", []() { return Bytes{0}; },
         [](Bytes& held, int32_t size, const uint8_t* data) {
             // Four bytes are read as an integer, so 00 01 00 00 is true although its first byte
             // is zero. With other sizes above zero only the first byte counts and is kept as it
             // came, even if it is neither 0 nor 1.
             if (size == 4) {
                 held = {static_cast<uint8_t>(wordOf(data) != 0 ? 1 : 0)};
             } else if (size > 0) {
                 held = {data[0]};
             } else {
                 return Delivery::Unspecified;
             }
             return Delivery::Taken;
         },
         [](const Bytes& sent) -> std::string {
             // Stricter than receive: one byte, 0 or 1. A single 07 is reported as "as bool bytes
             // 07".
             return sent.size() == 1 && sent[0] <= 1 ? "" : "as " + formatValue(PinKind::Bool, sent);
         },
         [](const std::string& literal, Bytes& raw) {
             if (literal == "true" || literal == "1" || literal == "false" || literal == "0") {
                 raw = {static_cast<uint8_t>(literal == "true" || literal == "1" ? 1 : 0)};
                 return true;
             }
             return false;
         },
         [](const Bytes& raw) -> std::string {
             if (raw.size() == 1 && raw[0] <= 1) {
                 return raw[0] == 1 ? "bool true" : "bool false";
             }
             return "bool " + hexBytes(raw);
         },
         [](const Bytes& raw) -> std::string {
             if (raw.size() == 1 && raw[0] <= 1) {
                 return raw[0] == 1 ? "true" : "false";
             }
             return "";
         },
         [](Random& random) -> Bytes {
             const uint32_t shape = random.below(4);
             if (shape == 0) {
                 return {static_cast<uint8_t>(random.below(2))};
             }
             if (shape == 1) {
                 return {static_cast<uint8_t>(random.next())};
             }
             return random.bytes(4);
         },
         noNonFinite},
        {PinKind::Float, "float", mp::MP_DATATYPE_FLOAT, false, "a number",
         []() {
             return Bytes{0, 0, 0, 0};
         },
         receiveWord, misfitWord,
         [](const std::string& literal, Bytes& raw) {
             char* end = nullptr;
             const float value = std::strtof(literal.c_str(), &end);
             // strtof stops at the first character it cannot use, so the end must be reached:
             // "1.5x" is refused. The empty text needs its own test, since start and end are the
             // same there.
             if (literal.empty() || end != literal.c_str() + literal.size()) {
                 return false;
             }
             raw = floatBytes(value);
             return true;
         },
         [](const Bytes& raw) -> std::string {
             if (raw.size() != 4) {
                 return "float " + hexBytes(raw);
             }
             float value = 0;
             std::memcpy(&value, raw.data(), 4);
             // In words, as no runtime writes them alike ("nan", "1.#QNAN").
             if (std::isnan(value)) {
                 return "float NaN";
             }
             if (std::isinf(value)) {
                 return value > 0 ? "float infinity" : "float -infinity";
             }
             std::ostringstream out;
             // The stream's default of six significant digits reads well but can lose bits:
             // 16777216 prints as 1.67772e+07. The literal function below is the exact one.
             out << value;
             return "float " + out.str();
         },
         [](const Bytes& raw) -> std::string {
             if (raw.size() != 4) {
                 return "";
             }
             float value = 0;
             std::memcpy(&value, raw.data(), 4);
             char text[32];
             // Nine significant digits are enough to tell any two finite floats apart: 0.1f gives
             // 0.100000001. A NaN whose bits the reading back does not reproduce gets no literal.
             std::snprintf(text, sizeof(text), "%.9g", static_cast<double>(value));
             // Only a literal that reads back as the same bits.
             return floatBytes(std::strtof(text, nullptr)) == raw ? text : "";
         },
         randomWord, floatNonFinite},
        {PinKind::Int, "int", mp::MP_DATATYPE_INT, false, "a 32-bit integer",
         []() {
             return Bytes{0, 0, 0, 0};
         },
         receiveWord, misfitWord,
         [](const std::string& literal, Bytes& raw) {
             int64_t value = 0;
             if (!parseInteger(literal, INT32_MIN, INT32_MAX, value)) {
                 return false;
             }
             raw = intBytes(static_cast<int32_t>(value));
             return true;
         },
         [](const Bytes& raw) -> std::string {
             return raw.size() == 4 ? "int " + std::to_string(wordOf(raw.data())) : "int " + hexBytes(raw);
         },
         [](const Bytes& raw) -> std::string { return raw.size() == 4 ? std::to_string(wordOf(raw.data())) : ""; },
         randomWord, noNonFinite},
    };
    return kinds;
}

}  // namespace

bool parseInteger(const std::string& text, int64_t low, int64_t high, int64_t& value)
{
    if (text.empty()) {
        return false;
    }
    // strtoll sets errno on overflow but does not clear it on success, so an old error would
    // refuse a good number.
    errno = 0;
    char* end = nullptr;
    // Base 0 goes by the C prefixes: "0x10" is 16, "010" is 8.
    const long long parsed = std::strtoll(text.c_str(), &end, 0);
    if (errno != 0 || end != text.c_str() + text.size() || parsed < low || parsed > high) {
        return false;
    }
    // Written on success only; a refused text leaves the caller's value as it was.
    value = parsed;
    return true;
}

const std::vector<PinKindInfo>& pinKinds()
{
    return kindTable();
}

const PinKindInfo& kindInfo(PinKind kind)
{
    for (const PinKindInfo& info : kindTable()) {
        if (info.kind == kind) {
            return info;
        }
    }
    return kindTable().front();  // every PinKind has an entry
}

const PinKindInfo* kindByWord(const std::string& word)
{
    for (const PinKindInfo& info : kindTable()) {
        if (word == info.word) {
            return &info;
        }
    }
    return nullptr;
}

std::string hexBytes(const Bytes& bytes)
{
    return bytes.empty() ? "no bytes" : "bytes" + hexList(bytes, bytes.size());
}

// Refuses nothing. A byte from 0x80 to 0xBF where a lead is expected becomes a unit of its own,
// and a sequence cut off by the end of the text is built from the bytes there are.
std::u16string utf8ToUtf16(const std::string& text)
{
    std::u16string units;
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        uint32_t point = lead;
        size_t length = 1;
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
        for (size_t k = 1; k < length && i + k < text.size(); ++k) {
            point = (point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        }
        i += length;
        if (point >= 0x10000) {
            // 0x1F600 less 0x10000 is 0xF600: the upper ten bits, 0x3D, give D83D, the lower ten,
            // 0x200, give DE00.
            point -= 0x10000;
            units.push_back(static_cast<char16_t>(0xD800 + (point >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + (point & 0x3FF)));
        } else {
            units.push_back(static_cast<char16_t>(point));
        }
    }
    return units;
}

// An unpaired surrogate is written as a three-byte sequence like any other unit of its size, D800
// as ED A0 80, and utf8ToUtf16 turns that back into the same unit.
std::string utf16ToUtf8(const std::u16string& text)
{
    std::string bytes;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t point = text[i];
        if (point >= 0xD800 && point < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            point = 0x10000 + ((point - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        if (point < 0x80) {
            bytes.push_back(static_cast<char>(point));
        } else if (point < 0x800) {
            bytes.push_back(static_cast<char>(0xC0 | (point >> 6)));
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

std::string formatValue(PinKind kind, const Bytes& raw)
{
    if (!holdsFreshFill(kind, raw)) {
        return kindInfo(kind).format(raw);
    }
    char fill[8];
    std::snprintf(fill, sizeof(fill), "0x%02X", freshFill);
    std::string shown = kindInfo(kind).format(raw);
    // A number is shown as its bytes in hex, since a decimal would hide the pattern; a text keeps
    // its usual form and just gains the remark.
    if (kind != PinKind::Text) {
        shown = std::string(kindInfo(kind).word) + " 0x";
        for (size_t i = raw.size(); i-- > 0;) {
            shown += fill + 2;
        }
    }
    return shown + ": memory the library allocated and never wrote (mphost fills fresh blocks with " + fill + ")";
}

}  // namespace mphost
