// How mphost writes and reads the values of its messages and scripts: whole
// numbers at their bounds, and a transmission cut to what a line holds.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "host/format/PinKinds.h"
#include "host/format/Values.h"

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
}

}  // namespace
