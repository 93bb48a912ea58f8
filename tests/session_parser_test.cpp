// What a script that does not parse is told, at the place it goes wrong:
// the file, the line and the column, then what was expected and found.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/format/PinDescription.h"
#include "host/session/Session.h"

namespace {

const char description[] = R"({"modules": [
  {"id": "Two Pins", "pins": [
    {"number": 1, "name": "input", "kind": "text", "direction": "read"},
    {"number": 2, "name": "output", "kind": "int", "direction": "write"}]}]})";

struct Malformed {
    const char* name;
    const char* script;
    const char* message;
};

class MalformedScript : public ::testing::TestWithParam<Malformed> {};

TEST_P(MalformedScript, IsRefusedWithThePlaceAndWhatWasExpected)
{
    const mphost::LibraryDescription pins = mphost::parseDescription("two.pins.json", description);
    try {
        mphost::parseScript("s.mps", GetParam().script, pins);
        ADD_FAILURE() << "parsed";
    } catch (const mphost::ScriptError& error) {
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
        Malformed{"CapacityRange", "build-information 5000\n",
                  "s.mps:1:19: expected a capacity from -1 to 4096, found '5000'"},
        Malformed{"RepeatedNever", "create a \"Two Pins\"\ndeliver a input \"ab\" * 0\n",
                  "s.mps:2:24: expected how many times the text repeats, from 1 to 16777216, found '0'"},
        Malformed{"BadEscape", "create a \"Two Pins\"\ndeliver a input \"\\u12\"\n",
                  "s.mps:2:20: expected four hex digits after \\u"}),
    [](const ::testing::TestParamInfo<Malformed>& info) { return std::string(info.param.name); });

TEST(SessionScript, PageHeapAndFailAllocationParse)
{
    const mphost::LibraryDescription pins = mphost::parseDescription("two.pins.json", description);
    const mphost::Script script = mphost::parseScript(
        "s.mps",
        "page-heap\nfail-allocation 3\ncreate a \"Two Pins\"\ndeliver a input \"ab\" * 3\ndeliver a input \"c\" * 1\n",
        pins);
    ASSERT_EQ(script.statements.size(), 5u);
    EXPECT_EQ(script.statements[0].verb, mphost::Statement::Verb::PageHeap);
    EXPECT_EQ(script.statements[1].verb, mphost::Statement::Verb::FailAllocation);
    EXPECT_EQ(script.statements[1].capacity, 3);
    const std::vector<uint8_t> repeated = {'a', 0, 'b', 0, 'a', 0, 'b', 0, 'a', 0, 'b', 0};
    EXPECT_EQ(script.statements[3].value, repeated);
    EXPECT_EQ(script.statements[4].value, (std::vector<uint8_t>{'c', 0}));
}

}  // namespace
