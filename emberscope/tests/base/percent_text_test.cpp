// Percent-encoding: the report page's links and the request URLs' parameters.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/percent_text.h"

TEST(PercentText, EveryByteButTheUnreservedIsEncoded) {
    struct Case {
        std::string in, out;
    };
    for (const Case& c : std::vector<Case>{
             {"q1.CPU.svg", "q1.CPU.svg"},
             {"a#b?c%d e.svg", "a%23b%3Fc%25d%20e.svg"},
             {"javascript:alert(1)", "javascript%3Aalert%281%29"},
             {"\"><x>", "%22%3E%3Cx%3E"},
             {"caf\xc3\xa9", "caf%C3%A9"},
             {"a_b-c~d", "a_b-c~d"},
         }) {
        EXPECT_EQ(ember::percentEncode(c.in), c.out) << c.in;
    }
}

TEST(PercentText, DecodingRefusesAPercentWithoutTwoHexDigits) {
    EXPECT_EQ(ember::percentDecode("a%2Fb%3f+c", false), "a/b?+c");
    EXPECT_EQ(ember::percentDecode("a%2Fb%3f+c", true), "a/b? c");
    for (const char* bad : {"%", "%4", "%G1", "a%2"}) EXPECT_EQ(ember::percentDecode(bad, false), std::nullopt) << bad;
}
