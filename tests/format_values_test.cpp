// How mphost writes and reads the values of its messages and scripts: whole
// numbers at their bounds, and a transmission cut to what a line holds.
#include <gtest/gtest.h>

#include <limits>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "host/format/FormatRules.h"
#include "host/format/PinDescription.h"
#include "host/format/PinKinds.h"
#include "host/format/Values.h"
#include "host/process/ProcessCounts.h"
#include "host/watch/AllocationWatch.h"
#include "interfaces/IMpUserInterface.h"

namespace {

struct Literal {
    const char* text;
    bool parses;
};

class IntegerLiteral : public ::testing::TestWithParam<Literal> {};

TEST_P(IntegerLiteral, ParsesWithinItsBoundsOnly)
{
    int64_t value = 0;
    EXPECT_EQ(mphost::parseInteger(GetParam().text, INT32_MIN, INT32_MAX, value), GetParam().parses) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(Cases, IntegerLiteral,
                         ::testing::Values(Literal{"2147483647", true}, Literal{"2147483648", false},
                                           Literal{"-2147483648", true}, Literal{"-2147483649", false},
                                           Literal{"0x7FFFFFFF", true}, Literal{"0x80000000", false},
                                           Literal{"12a", false}, Literal{"", false}));

// How a reproducer writes a value: as the kind's literal where it has one,
// "" where the value is written as bytes.
TEST(Literal, WrittenAsTheSessionReadsIt)
{
    const struct {
        mphost::PinKind kind;
        mphost::Bytes raw;
        const char* literal;
    } cases[] = {
        {mphost::PinKind::Bool, {1}, "true"},
        {mphost::PinKind::Bool, {0}, "false"},
        {mphost::PinKind::Bool, {2}, ""},
        {mphost::PinKind::Bool, {1, 0}, ""},
        {mphost::PinKind::Int, mphost::intBytes(-5), "-5"},
        {mphost::PinKind::Int, {1, 0}, ""},
        {mphost::PinKind::Float, {0, 0, 0xC0, 0x3F}, "1.5"},
        {mphost::PinKind::Text, {'a', 0, 'b', 0}, "\"ab\""},
        {mphost::PinKind::Text, {'a', 0, 'b'}, ""},
        {mphost::PinKind::Text, {0xE9, 0, '"', 0, '\\', 0}, "\"\\u00E9\\\"\\\\\""},  // escaped, every unit past ASCII
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mphost::kindInfo(c.kind).literal(c.raw), c.literal) << mphost::hexBytes(c.raw);
    }
}

// A boolean is read as the words and as the digits a script may write.
TEST(Literal, ABooleanReadsItsWordsAndDigits)
{
    const mphost::PinKindInfo& kind = mphost::kindInfo(mphost::PinKind::Bool);
    for (const auto& [literal, byte] :
         std::vector<std::pair<std::string, int>>{{"true", 1}, {"1", 1}, {"false", 0}, {"0", 0}, {"2", -1}}) {
        mphost::Bytes raw;
        EXPECT_EQ(kind.parse(literal, raw), byte >= 0) << literal;
        if (byte >= 0) {
            EXPECT_EQ(raw, mphost::Bytes{static_cast<uint8_t>(byte)}) << literal;
        }
    }
}

// A long text that repeats a text of up to 64 units is written as that text
// repeated; one that repeats a longer text is written whole.
TEST(Literal, ALongTextRepeatingAShortOneIsWrittenAsIt)
{
    for (size_t period : {1, 64, 65}) {
        std::u16string once;
        for (size_t i = 0; i < period; ++i) {
            once.push_back(static_cast<char16_t>(u'a' + i % 26));
        }
        std::u16string text;
        for (size_t i = 0; text.size() < mphost::compactTextUnits; ++i) {
            text += once;
        }
        const std::string literal = mphost::kindInfo(mphost::PinKind::Text).literal(mphost::textBytes(text));
        const bool compact = literal.find("\" * ") != std::string::npos;
        EXPECT_EQ(compact, period <= 64) << period << ": " << literal;
        if (compact) {
            EXPECT_EQ(literal.size(),
                      period + std::string("\"\" * ").size() + std::to_string(text.size() / period).size())
                << literal;
        }
    }
}

TEST(FormatValue, SaysWhatAValueIsNot)
{
    EXPECT_EQ(mphost::formatValue(mphost::PinKind::Text, {'a', 0, 'b'}), "text of an odd size, bytes 61 00 62");
    EXPECT_EQ(mphost::formatValue(mphost::PinKind::Bool, {2}), "bool bytes 02");
    EXPECT_EQ(mphost::formatValue(mphost::PinKind::Int, {1, 0}), "int bytes 01 00");
    // A float that is no number, in words.
    for (const auto& [value, shown] :
         std::vector<std::pair<float, std::string>>{{std::numeric_limits<float>::quiet_NaN(), "float NaN"},
                                                    {std::numeric_limits<float>::infinity(), "float infinity"},
                                                    {-std::numeric_limits<float>::infinity(), "float -infinity"},
                                                    {1.5F, "float 1.5"}}) {
        EXPECT_EQ(mphost::formatValue(mphost::PinKind::Float, mphost::floatBytes(value)), shown);
    }
    // A pin the module must not send, by what the description says of it.
    mphost::ModuleInfo module;
    module.pins = {{1, "in", mphost::PinKind::Float, mphost::PinDirection::Read},
                   {2, "idle", mphost::PinKind::Float, mphost::PinDirection::None}};
    EXPECT_EQ(mphost::misfit(module, {1, {0, 0, 0, 0}, 0}), "sent pin 1 in, which the description says it only reads");
    EXPECT_EQ(mphost::misfit(module, {2, {0, 0, 0, 0}, 0}),
              "sent pin 2 idle, which the description says it neither reads nor sends");
    // A text is shown to its 60th unit.
    const std::string sixty(60, 'a');
    EXPECT_EQ(mphost::formatValue(mphost::PinKind::Text, mphost::textBytes(std::u16string(60, u'a'))),
              "text \"" + sixty + "\" (120 bytes)");
    EXPECT_EQ(mphost::formatValue(mphost::PinKind::Text, mphost::textBytes(std::u16string(61, u'a'))),
              "text \"" + sixty + "...\" (122 bytes)");
    // A pair is shown as its character, at the bounds of the low half and
    // before a unit of any kind; a half alone is escaped.
    const std::pair<std::u16string, const char*> pairs[] = {
        {{0xD800, 0xDC00, u'a'},
         "text \"\xF0\x90\x80\x80"
         "a\" (6 bytes)"},
        {{0xDBFF, 0xDFFF, 0xD800}, "text \"\xF4\x8F\xBF\xBF\\uD800\" (6 bytes)"},
        {{0xD800, u'a'}, "text \"\\uD800a\" (4 bytes)"},
    };
    for (const auto& [units, shown] : pairs) {
        EXPECT_EQ(mphost::formatValue(mphost::PinKind::Text, mphost::textBytes(units)), shown);
    }
    // Made of memory the allocation watch handed out fresh: a unit of it
    // in a text, or a whole number.
    const std::string fresh = ": memory the library allocated and never wrote";
    for (const auto& [kind, raw] :
         std::vector<std::pair<mphost::PinKind, mphost::Bytes>>{{mphost::PinKind::Text, {0xDB, 0xDB}},
                                                                {mphost::PinKind::Text, {'a', 0, 0xDB, 0xDB}},
                                                                {mphost::PinKind::Int, {0xDB, 0xDB, 0xDB, 0xDB}}}) {
        EXPECT_NE(mphost::formatValue(kind, raw).find(fresh), std::string::npos) << mphost::hexBytes(raw);
    }
    for (const auto& [kind, raw] : std::vector<std::pair<mphost::PinKind, mphost::Bytes>>{
             {mphost::PinKind::Text, {'a', 0xDB, 0xDB, 0}}, {mphost::PinKind::Int, {0xDB, 0xDB, 0xDB, 0}}}) {
        EXPECT_EQ(mphost::formatValue(kind, raw).find(fresh), std::string::npos) << mphost::hexBytes(raw);
    }
}

// What the release of an object a query handed out answered, against the
// references the host holds after it.
TEST(ReleasedQuery, AnswersOtherThanTheHostsReferencesAreNamed)
{
    const struct {
        int32_t count;
        int32_t held;
        const char* start;  // of the message; "" for none
    } cases[] = {
        {2, 2, ""},
        {1, 1, ""},
        {0, 1, "it answered OK without adding a reference: releasing what it handed out answered 0"},
        {-1, 1, "it answered OK without adding a reference: releasing what it handed out answered -1"},
        {1, 2, "releasing what it handed out answered the count 1, where the host holds 2"},
        {3, 2, "releasing what it handed out answered the count 3, where the host holds 2"},
    };
    for (const auto& c : cases) {
        const std::string why = mphost::releasedQueryMisfit(c.count, c.held);
        EXPECT_EQ(why.substr(0, std::string(c.start).size()), c.start) << c.count << ", " << c.held;
        EXPECT_EQ(why.empty(), std::string(c.start).empty()) << why;
    }
}

// What the buffer of getBuildInformation holds after a call, and what a
// queryInterface answered, against the rules a host relies on.
TEST(FormatRules, BuildTextsAndQueriesAreHeldToTheRules)
{
    const char16_t fill = u'~';
    const struct {
        int32_t capacity;
        std::vector<char16_t> units;
        const char* why;
    } texts[] = {
        {4, {u'a', u'b', u'\0', u'~'}, ""},
        {4, {u'a', u'b', u'c', u'd'}, "capacity 4 left no terminator in the buffer"},
        {4, {u'a', u'\0', u'~', u'x'}, "capacity 4 wrote after the terminator, at unit 3"},
        {0, {}, ""},
        {0, {u'a'}, "capacity 0 wrote into the buffer"},
    };
    for (const auto& c : texts) {
        EXPECT_EQ(mphost::buildTextMisfit(c.capacity, c.units, fill), c.why) << c.capacity;
    }
    int object = 0;
    int other = 0;
    const struct {
        int32_t answer;
        void* out;
        const char* why;
    } queries[] = {
        {mp::MP_RESULT_OK, &object, ""},
        {mp::MP_RESULT_OK, nullptr, "it answered OK and left no interface in out"},
        {mp::MP_RESULT_OK, mphost::stalePointer(), "it answered OK and left no interface in out"},
        {mp::MP_RESULT_OK, &other, "it answered another pointer than the object's own"},
        {mp::MP_RESULT_UNSUPPORTED, nullptr, ""},
        {mp::MP_RESULT_UNSUPPORTED, &object, "it refused and left out set"},
        {mp::MP_RESULT_FAIL, nullptr, "it answered FAIL, expected OK or UNSUPPORTED"},
        {7, nullptr, "it answered 7, expected OK or UNSUPPORTED"},
    };
    for (const auto& c : queries) {
        EXPECT_EQ(mphost::queryMisfit(c.answer, c.out, &object), c.why) << c.answer;
    }
}

// Texts go through UTF-8 and back unit for unit, lone surrogates too, and a
// high surrogate before a unit just past the low ones.
TEST(Utf8, KeepsEveryUnitThroughARoundTrip)
{
    for (const std::u16string& text :
         {std::u16string(u"plain"), std::u16string(u"\U0001F600"), std::u16string{0xDC00, 0xDC01},
          std::u16string{0xD800}, std::u16string{0xDBFF, u'a'}, std::u16string{0xDFFF, 0xD800, 0xDC00},
          std::u16string{0xD800, 0xE000}}) {
        EXPECT_EQ(mphost::utf8ToUtf16(mphost::utf16ToUtf8(text)), text) << mphost::hexBytes(mphost::textBytes(text));
    }
    // A low surrogate is never the start of a pair: each is three bytes.
    EXPECT_EQ(mphost::utf16ToUtf8(std::u16string{0xDC00, 0xDC01}), "\xED\xB0\x80\xED\xB0\x81");
    EXPECT_EQ(mphost::utf16ToUtf8(std::u16string{0xDBFF, 0xDFFF}), "\xF4\x8F\xBF\xBF");
}

// The processes a library left, named up to five.
TEST(EndedProcesses, AreNamedUpToFive)
{
    EXPECT_EQ(mphost::endedProcessesText({}), "");
    EXPECT_EQ(mphost::endedProcessesText({"a"}),
              "the library started 1 process (a) still running when it was unloaded; mphost ended it");
    EXPECT_EQ(mphost::endedProcessesText({"a", "b", "c", "d", "e", "f", "g"}),
              "the library started 7 processes (a; b; c; d; e; ...) still running when it was unloaded; mphost "
              "ended them");
    // At the bound: five named whole, a sixth only as "...".
    EXPECT_EQ(mphost::endedProcessesText({"a", "b", "c", "d", "e"}),
              "the library started 5 processes (a; b; c; d; e) still running when it was unloaded; mphost ended "
              "them");
    EXPECT_EQ(mphost::endedProcessesText({"a", "b", "c", "d", "e", "f"}),
              "the library started 6 processes (a; b; c; d; e; ...) still running when it was unloaded; mphost "
              "ended them");
}

TEST(Ordinal, HasTheSuffixOfItsLastDigits)
{
    const std::pair<uint64_t, const char*> cases[] = {{1, "1st"},   {2, "2nd"},   {3, "3rd"},     {4, "4th"},
                                                      {11, "11th"}, {12, "12th"}, {13, "13th"},   {21, "21st"},
                                                      {22, "22nd"}, {23, "23rd"}, {101, "101st"}, {111, "111th"}};
    for (const auto& [n, words] : cases) {
        EXPECT_EQ(mphost::watch::ordinal(n), words);
    }
}

// What a module may send of each kind, and what each kind's pins start as:
// 0, false, the empty text.
TEST(Kinds, SentValuesAndStartingValuesAreTheFormats)
{
    const struct {
        mphost::PinKind kind;
        mphost::Bytes sent;
        bool fits;
    } cases[] = {
        {mphost::PinKind::Bool, {1}, true},
        {mphost::PinKind::Bool, {0}, true},
        {mphost::PinKind::Bool, {2}, false},
        {mphost::PinKind::Bool, {1, 0, 0, 0}, false},
        {mphost::PinKind::Bool, {0, 5}, false},
        {mphost::PinKind::Int, {1, 0, 0, 0}, true},
        {mphost::PinKind::Int, {1, 0}, false},
        {mphost::PinKind::Float, {0, 0, 0x80, 0x3F}, true},
        {mphost::PinKind::Float, {0, 0, 0x80}, false},
        {mphost::PinKind::Text, {'a', 0}, true},
        {mphost::PinKind::Text, {'a', 0, 'b'}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mphost::kindInfo(c.kind).misfit(c.sent).empty(), c.fits) << mphost::hexBytes(c.sent);
    }
    const std::map<std::string, std::string> starting = {
        {"text", "\"\""}, {"bool", "false"}, {"float", "0"}, {"int", "0"}};
    for (const mphost::PinKindInfo& kind : mphost::pinKinds()) {
        ASSERT_EQ(starting.count(kind.word), 1u) << "a kind whose starting value this test does not know";
        EXPECT_EQ(kind.literal(kind.startingValue()), starting.at(kind.word)) << kind.word;
    }
}

TEST(Transmission, ShowsAtMost32BytesOfItsValue)
{
    mphost::Transmission shown;
    shown.pinId = 10;
    shown.bytes.assign(33, 0xAB);
    const std::string text = mphost::describe(shown);
    std::string bytes;
    for (int i = 0; i < 32; ++i) {
        bytes += " AB";
    }
    EXPECT_EQ(text, "pin 10, 33 bytes:" + bytes + " ..., voice 0");
    shown.bytes = {0xAB};
    EXPECT_EQ(mphost::describe(shown), "pin 10, 1 byte: AB, voice 0");
    shown.bytes.clear();
    EXPECT_EQ(mphost::describe(shown), "pin 10, 0 bytes, voice 0");
    // What the library said it sent, where its pointer held nothing.
    shown.unbackedSize = 4;
    EXPECT_EQ(mphost::describe(shown), "pin 10, with 4 bytes at a null pointer, voice 0");
    shown.unbackedSize = -2;
    EXPECT_EQ(mphost::describe(shown), "pin 10, with the negative size -2, voice 0");
}

// The values a storm delivers are of the sizes a host delivers: a bool as
// a byte or a 32-bit word, a number as a word, a text as whole units. Each
// size is met within a few hundred draws.
TEST(RandomValues, HaveTheSizesAHostDelivers)
{
    const std::map<std::string, std::set<size_t>> sizesByWord = {{"bool", {1, 4}}, {"float", {4}}, {"int", {4}}};
    mphost::Random random(7);
    for (const mphost::PinKindInfo& kind : mphost::pinKinds()) {
        std::set<size_t> seen;
        for (int i = 0; i < 400; ++i) {
            seen.insert(kind.random(random).size());
        }
        const auto expected = sizesByWord.find(kind.word);
        if (expected != sizesByWord.end()) {
            EXPECT_EQ(seen, expected->second) << kind.word;
        } else {
            ASSERT_EQ(std::string(kind.word), "text") << "a kind whose sizes this test does not know";
            EXPECT_GT(seen.size(), 10u) << kind.word << ": texts of many lengths";
            for (size_t size : seen) {
                EXPECT_EQ(size % 2, 0u) << kind.word << ": " << size << " bytes";
            }
        }
    }
}

// Identifiers are read in either case, in their fixed shape only, and
// written back in capitals.
TEST(Guid, ReadInEitherCaseAndInItsShapeOnly)
{
    const struct {
        const char* text;
        bool parses;
    } cases[] = {
        {"{CACB3203-4A57-4209-9E00-0C4B950457F6}", true},  {"{cacb3203-4a57-4209-9e00-0c4b950457f6}", true},
        {"{CACB3203-4A57-4209-9E00-0C4B950457FG}", false}, {"{CACB3203-4A57-4209-9E00-0C4B950457F}", false},
        {"CACB3203-4A57-4209-9E00-0C4B950457F6", false},   {"{CACB3203-4A57-4209-9E00+0C4B950457F6}", false},
    };
    for (const auto& c : cases) {
        mp::MpGuid guid{};
        ASSERT_EQ(mphost::parseGuid(c.text, guid), c.parses) << c.text;
        if (c.parses) {
            EXPECT_TRUE(mp::sameGuid(guid, mp::MP_IID_USER_INTERFACE)) << c.text;
            EXPECT_EQ(mphost::guidText(guid), "{CACB3203-4A57-4209-9E00-0C4B950457F6}");
        }
    }
}

// The control units a text holds, C0 and C1, named by place; a no-break
// space and the rest of Latin-1 are text.
TEST(ControlUnits, AreTheC0AndC1RangesOnly)
{
    EXPECT_EQ(mphost::controlUnits(u"a\u001F\u007F\u009F\u00A0b"),
              "unit 1 is U+001F, unit 2 is U+007F, unit 3 is U+009F");
    EXPECT_EQ(mphost::controlUnits(u" ~\u00A0\u00FF"), "");
}

// What a boolean pin holds after a delivery: a 4-byte word is true when it
// is not 0, any other size holds its first byte, and none leaves it to the
// library.
TEST(BoolDelivery, AWordIsItsTruthAndAnyOtherSizeItsFirstByte)
{
    using mphost::Bytes;
    const struct {
        Bytes delivered;
        mphost::Delivery delivery;
        Bytes held;
    } cases[] = {
        {{0, 0, 0, 0}, mphost::Delivery::Taken, {0}}, {{0, 0, 1, 0}, mphost::Delivery::Taken, {1}},
        {{0, 7}, mphost::Delivery::Taken, {0}},       {{2}, mphost::Delivery::Taken, {2}},
        {{}, mphost::Delivery::Unspecified, {1}},
    };
    for (const auto& c : cases) {
        Bytes held = {1};
        EXPECT_EQ(mphost::kindInfo(mphost::PinKind::Bool)
                      .receive(held, static_cast<int32_t>(c.delivered.size()), c.delivered.data()),
                  c.delivery)
            << mphost::hexBytes(c.delivered);
        EXPECT_EQ(held, c.held) << mphost::hexBytes(c.delivered);
    }
}

}  // namespace
