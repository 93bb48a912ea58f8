// What a script that does not parse is told, at the place it goes wrong:
// the file, the line and the column, then what was expected and found.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/format/PinDescription.h"
#include "host/format/PinKinds.h"
#include "host/format/Values.h"
#include "host/session/Session.h"

namespace {

// The module id holds a space, so a script can name it in double quotes only. The three pins give
// the scripts a described text, int and float pin, whose values need no kind in front; pin 9 is
// left out on purpose of this text, and the scripts that use it have to name a kind. Messages
// below quote the id "Two Pins", so a change here changes them too.
const char description[] = R"({"modules": [
  {"id": "Two Pins", "pins": [
    {"number": 1, "name": "input", "kind": "text", "direction": "read"},
    {"number": 2, "name": "output", "kind": "int", "direction": "write"},
    {"number": 3, "name": "level", "kind": "float", "direction": "read"}]}]})";

// One script that must be refused, with the whole message its error must carry. The name becomes
// part of the test's name, so it must be unique in the list and hold letters, digits or
// underscores only.
struct Malformed {
    const char* name;
    const char* script;
    const char* message;
};

// Holds no state; it only ties the cases to the test body, which parses the description afresh for
// each.
class MalformedScript : public ::testing::TestWithParam<Malformed> {};

TEST_P(MalformedScript, IsRefusedWithThePlaceAndWhatWasExpected)
{
    // Parsed ahead of the try block, so that the block covers the script's parsing alone.
    const mphost::LibraryDescription pins = mphost::parseDescription("two.pins.json", description);
    try {
        mphost::parseScript("s.mps", GetParam().script, pins);
        // Reached only when parseScript returns. Without it a script that is wrongly accepted
        // would let the test pass, since no other check runs on that path.
        ADD_FAILURE() << "parsed";
    } catch (const mphost::ScriptError& error) {
        // The whole text is compared, so a changed word, list of commands or column fails the
        // case.
        EXPECT_EQ(std::string(error.what()), GetParam().message);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedScript,
    ::testing::Values(
        Malformed{"UnknownCommand", "creat a \"Two Pins\"\n",
                  "s.mps:1:1: expected a command (create, deliver, announce, set, expect, release, addref, query, "
                  "build-information, create-refused, get-factory, fail-allocation, page-heap), found 'creat'"},
        Malformed{"NameInUse", "create a \"Two Pins\"\ncreate a \"Two Pins\"\n",
                  "s.mps:2:8: expected a new object name, found 'a', which is in use"},
        Malformed{"FactoryAsName", "create factory \"Two Pins\"\n",
                  "s.mps:1:8: expected a name for the new object, found 'factory', which names the factory"},
        Malformed{"UnknownModule", "create a \"Three Pins\"\n",
                  "s.mps:1:10: expected a module id of the description (\"Two Pins\"), found \"Three Pins\""},
        Malformed{"NoObject", "deliver b input \"x\"\n", "s.mps:1:9: expected the name of a created object, found 'b'"},
        Malformed{"UnquotedId", "create a Two\n", "s.mps:1:10: expected a module id in double quotes, found 'Two'"},
        Malformed{"Unterminated", "create a \"Two Pins\n",
                  "s.mps:1:10: expected a closing '\"' for the text that starts here"},
        Malformed{"EndOfLine", "create a\n", "s.mps:1:9: expected a module id, found the end of the line"},
        Malformed{"TrailingWord", "create a \"Two Pins\" now\n",
                  "s.mps:1:21: expected the end of the line, found 'now'"},
        Malformed{"BadAnswer", "create a \"Two Pins\"\nexpect answer MAYBE\n",
                  "s.mps:2:15: expected an answer (OK, FAIL, UNSUPPORTED or a number), found 'MAYBE'"},
        Malformed{"FailAllocationRange", "fail-allocation 0\n",
                  "s.mps:1:17: expected which allocation of the next call fails, from 1 to 1000000, found '0'"},
        Malformed{"FailAllocationBeyond", "fail-allocation 1000001\n",
                  "s.mps:1:17: expected which allocation of the next call fails, from 1 to 1000000, found "
                  "'1000001'"},
        Malformed{"CapacityRange", "build-information 5000\n",
                  "s.mps:1:19: expected a capacity from -1 to 4096, found '5000'"},
        Malformed{"RepeatedNever", "create a \"Two Pins\"\ndeliver a input \"ab\" * 0\n",
                  "s.mps:2:24: expected how many times the text repeats, from 1 to 16777216, found '0'"},
        Malformed{"UnknownEscape", "create a \"Two Pins\"\ndeliver a input \"a\\qb\"\n",
                  "s.mps:2:19: expected one of \\\" \\\\ \\n \\t \\0 \\uXXXX, found \\q"},
        Malformed{"EscapeAtTheEnd", "create a \"Two Pins\"\ndeliver a input \"a\\",
                  "s.mps:2:19: expected an escape after '\\'"},
        Malformed{"QuotedWhereAWordGoes", "create a \"Two Pins\"\nannounce a \"input\"\n",
                  "s.mps:2:12: expected a pin name or number, found a quoted text"},
        Malformed{"UndescribedPinWithoutKind", "create a \"Two Pins\"\ndeliver a 9 7\n",
                  "s.mps:2:13: expected a kind (text, bool, float, int or bytes) before the value of pin 9, which the "
                  "description does not name"},
        Malformed{"NotAByte", "create a \"Two Pins\"\ndeliver a 9 bytes 01 XY\n",
                  "s.mps:2:22: expected a byte in hex (00 to FF), found 'XY'"},
        Malformed{
            "NotAnIdentifier", "create a \"Two Pins\"\nquery a {1234}\n",
            "s.mps:2:9: expected an interface identifier like {00000000-0000-C000-0000-000000000046}, found '{1234}'"},
        Malformed{"KindNotANumber", "create-refused \"Two Pins\" kind GUI\n",
                  "s.mps:1:32: expected a kind (a whole number; 1 is GUI), found 'GUI'"},
        Malformed{"NotAFloat", "create a \"Two Pins\"\ndeliver a level 1.5x\n",
                  "s.mps:2:17: expected a number, found '1.5x'"},
        Malformed{"BadEscape", "create a \"Two Pins\"\ndeliver a input \"\\u12\"\n",
                  "s.mps:2:20: expected four hex digits after \\u"},
        Malformed{"NotABool", "create a \"Two Pins\"\ndeliver a 9 bool maybe\n",
                  "s.mps:2:18: expected true or false, found 'maybe'"}),
    [](const ::testing::TestParamInfo<Malformed>& info) { return std::string(info.param.name); });

// Each escape a quoted text may hold, UTF-8 of every length, and a float.
TEST(SessionScript, EscapesAndFloatsParse)
{
    const mphost::LibraryDescription pins = mphost::parseDescription("two.pins.json", description);
    const mphost::Script script =
        mphost::parseScript("s.mps",
                            "create a \"Two Pins\"\ndeliver a input "
                            "\"\\\"\\\\\\n\\t\\0\\u00E9\u00e9\u20ac\U0001F600\"\ndeliver a level -1.5\n",
                            pins);
    // An assertion, not an expectation: it ends the test on a wrong count, before the indexes
    // below could reach past the end.
    ASSERT_EQ(script.statements.size(), 3u);
    // Statement 0 is the create, so the values start at 1. The null is added as a character of its
    // own because a string built from a literal ends at the first null, which would drop all that
    // follows it.
    EXPECT_EQ(script.statements[1].value,
              mphost::textBytes(std::u16string(u"\"\\\n\t") + u'\0' + u"\u00E9\u00E9\u20AC\U0001F600"));
    EXPECT_EQ(script.statements[2].value, mphost::floatBytes(-1.5f));
    // -1.5 has an exact binary form, so the value comes back as text without rounding.
    EXPECT_EQ(mphost::kindInfo(mphost::PinKind::Float).format(script.statements[2].value), "float -1.5");
    // The way back, from UTF-16 to UTF-8; the last character is a surrogate pair there and must
    // become one four-byte sequence.
    EXPECT_EQ(mphost::utf16ToUtf8(u"\u00E9\u20AC\U0001F600"), "\u00e9\u20ac\U0001F600");
}

// Blank lines are nothing; whole-line comments head the statement after them.
TEST(SessionScript, CommentsHeadTheStatementAfterThem)
{
    const mphost::LibraryDescription pins = mphost::parseDescription("two.pins.json", description);
    const mphost::Script script =
        mphost::parseScript("s.mps", "\n   \n  # Make one.\ncreate a \"Two Pins\"\n\n\t\nrelease a\n", pins);
    ASSERT_EQ(script.statements.size(), 2u);
    // The comment's indentation is dropped and its # kept.
    EXPECT_EQ(script.statements[0].heading, std::vector<std::string>{"# Make one."});
    // A heading belongs to one statement and is not carried on to the next.
    EXPECT_TRUE(script.statements[1].heading.empty());
}

TEST(SessionScript, PageHeapAndFailAllocationParse)
{
    const mphost::LibraryDescription pins = mphost::parseDescription("two.pins.json", description);
    // The first two commands stand before any create, as they need no object.
    const mphost::Script script = mphost::parseScript(
        "s.mps",
        "page-heap\nfail-allocation 3\ncreate a \"Two Pins\"\ndeliver a input \"ab\" * 3\ndeliver a input \"c\" * 1\n",
        pins);
    ASSERT_EQ(script.statements.size(), 5u);
    EXPECT_EQ(script.statements[0].verb, mphost::Statement::Verb::PageHeap);
    EXPECT_EQ(script.statements[1].verb, mphost::Statement::Verb::FailAllocation);
    // The number given to fail-allocation is kept in the statement's capacity.
    EXPECT_EQ(script.statements[1].capacity, 3);
    // Text is held as UTF-16 with the low byte first and no null at the end: "ab" is 4 bytes, and
    // three times that makes 12.
    const std::vector<uint8_t> repeated = {'a', 0, 'b', 0, 'a', 0, 'b', 0, 'a', 0, 'b', 0};
    EXPECT_EQ(script.statements[3].value, repeated);
    // 1 is the lowest count allowed and gives the text once.
    EXPECT_EQ(script.statements[4].value, (std::vector<uint8_t>{'c', 0}));
}

// What a pin description that does not hold together is told: the file,
// where in it, and what is wrong.
TEST(PinDescription, IsRefusedWithWhereAndWhat)
{
    // The inside of a pin object without its braces, which the cases that use it add. Each of them
    // then adds a second pin that repeats either the number or the name, not both, so that just
    // one rule is broken.
    const std::string pin = R"("number": 1, "name": "input", "kind": "text", "direction": "read")";
    // Places count from 0, unlike a script's lines and columns, and a repeated id, number or name
    // is reported at its second use: pins[1] is the second pin. 4294967296 is 2 to the 32nd, one
    // more than 32 bits hold. A script may give a pin by name or by number in the same place, so
    // names that begin with a digit or a minus are refused.
    const struct {
        std::string text;
        const char* message;
    } cases[] = {
        {"[]", "d.json: top level: expected an object"},
        {R"({"modules": [7]})", "d.json: modules[0]: expected an object"},
        {R"({"modules": [{"id": "A", "pins": []}, {"id": "A", "pins": []}]})",
         "d.json: modules[1]: the id \"A\" is described twice"},
        {R"({"modules": [{"id": "A", "pins": [3]}]})", "d.json: modules[0].pins[0]: expected an object"},
        {R"({"modules": [{"id": "A", "pins": [{"number": 4294967296, "name": "x", "kind": "int", "direction": "read"}]}]})",
         "d.json: modules[0].pins[0]: the number does not fit 32 bits"},
        {R"({"modules": [{"id": "A", "pins": [{"number": 1, "name": "7up", "kind": "int", "direction": "read"}]}]})",
         "d.json: modules[0].pins[0]: a pin name must not be empty or start like a number"},
        {R"({"modules": [{"id": "A", "pins": [{"number": 1, "name": "0x", "kind": "int", "direction": "read"}]}]})",
         "d.json: modules[0].pins[0]: a pin name must not be empty or start like a number"},
        {R"({"modules": [{"id": "A", "pins": [{"number": 1, "name": "-x", "kind": "int", "direction": "read"}]}]})",
         "d.json: modules[0].pins[0]: a pin name must not be empty or start like a number"},
        {R"({"modules": [{"id": "A", "pins": [{"number": 1, "name": "x", "kind": "int", "direction": "sideways"}]}]})",
         "d.json: modules[0].pins[0]: unknown direction \"sideways\"; expected read, write, both or none"},
        {R"({"modules": [{"id": "A", "pins": [{)" + pin +
             R"(}, {"number": 1, "name": "y", "kind": "int", "direction": "read"}]}]})",
         "d.json: modules[0].pins[1]: pin 1 is described twice"},
        {R"({"modules": [{"id": "A", "pins": [{)" + pin +
             R"(}, {"number": 2, "name": "input", "kind": "int", "direction": "read"}]}]})",
         "d.json: modules[0].pins[1]: the name \"input\" is used twice"},
    };
    for (const auto& c : cases) {
        // The try block is inside the loop, so one case that fails does not keep the later ones
        // from running.
        try {
            mphost::parseDescription("d.json", c.text);
            ADD_FAILURE() << "parsed: " << c.text;
        } catch (const mphost::DescriptionError& error) {
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
}

}  // namespace
