// The text of mphost's JUnit report: the library's words reach it (ids,
// messages, what it printed), and XML 1.0 holds only some characters.
#include <gtest/gtest.h>

#include <string>

#include "host/child/Isolation.h"
#include "host/validate/JUnitReport.h"
#include "host/validate/checks/Check.h"

namespace {

struct TextCase {
    const char* name;
    std::string given;
    std::string written;
};

class ReportText : public ::testing::TestWithParam<TextCase> {};

TEST_P(ReportText, IsWrittenSoThatXmlHoldsIt)
{
    EXPECT_EQ(mphost::xmlText(GetParam().given), GetParam().written);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReportText,
    ::testing::Values(TextCase{"Markup", "a<b & \"c\" 'd'>", "a&lt;b &amp; &quot;c&quot; &apos;d&apos;&gt;"},
                      TextCase{"LineEndsAndTabs", "a\tb\r\nc", "a&#9;b&#13;&#10;c"},
                      TextCase{"ControlCharacters", std::string("a\x01 \x1F\0", 5), "a[U+0001] [U+001F][U+0000]"},
                      TextCase{"UnicodeKept", "\xC3\xA9 \xF0\x9F\x8E\xB9 \xEF\xBF\xBD",
                               "\xC3\xA9 \xF0\x9F\x8E\xB9 \xEF\xBF\xBD"},
                      TextCase{"NonCharactersInWords", "\xEF\xBF\xBE\xEF\xBF\xBF", "[U+FFFE][U+FFFF]"},
                      TextCase{"LoneSurrogateBytes", "x\xED\xA0\x80y", "x[byte 0xED][byte 0xA0][byte 0x80]y"},
                      TextCase{"StrayAndCutBytes", "\xFF\x80\xC3", "[byte 0xFF][byte 0x80][byte 0xC3]"},
                      TextCase{"Overlong", "\xC0\xAF", "[byte 0xC0][byte 0xAF]"}),
    [](const ::testing::TestParamInfo<TextCase>& info) { return std::string(info.param.name); });

// Durations in messages: hundredths of a millisecond below 10 ms, whole
// milliseconds below a second, tenths of a second above.
TEST(ReportText, DurationsAreWrittenToTheirScale)
{
    const struct {
        double seconds;
        const char* text;
    } cases[] = {{0.0042, "4.20 ms"}, {0.00999, "9.99 ms"}, {0.01, "10 ms"},
                 {0.25, "250 ms"},    {0.9994, "999 ms"},   {12.34, "12.3 s"}};
    for (const auto& c : cases) {
        EXPECT_EQ(mphost::secondsText(c.seconds), c.text) << c.seconds;
    }
}

}  // namespace

// What a library printed is quoted a line each, a Windows line end taken off
// and every other unprintable byte escaped.
TEST(CapturedOutput, QuotesEachLineWithoutItsWindowsEnd)
{
    mphost::CapturedOutput output;
    const std::string printed = "first\r\nsecond\ttab\n";
    output.append(printed.data(), printed.size());
    EXPECT_EQ(output.quoted(5), "the library printed 2 lines (" + std::to_string(printed.size()) +
                                    " bytes) on its standard output or error\n| first\n| second\\x09tab");
}
