// The answer writer: doubles, string escaping, the shape of the answers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "json_writer.h"
#include "steps_request.h"
#include "trends_request.h"

using namespace funnels;

namespace {

std::string written(double value) {
    std::string out;
    json::append_double(out, value);
    return out;
}

// Reads back bit for bit (so -0.0 stays -0.0).
bool reads_back(const std::string& text, double value) {
    const double back = std::strtod(text.c_str(), nullptr);
    return std::memcmp(&back, &value, sizeof value) == 0;
}

// The form the answers use: plain digits from 1e-5 up to 1e16, the exponent
// form beyond, never both, and ".0" on whole plain values.
void expect_well_formed(double value, const std::string& text) {
    const double magnitude = std::fabs(value);
    const bool plain = magnitude == 0.0 || (magnitude >= 1e-5 && magnitude < 1e16);
    EXPECT_TRUE(reads_back(text, value)) << text;
    EXPECT_EQ(text.find('e') == std::string::npos, plain) << text;
    EXPECT_EQ(text.find('+'), std::string::npos) << text;
    if (plain) {
        EXPECT_NE(text.find('.'), std::string::npos) << text;
    }
    // Shortest: as many significant digits as the fewest that read back.
    std::string digits;
    for (char c : text.substr(0, text.find('e')))
        if (c >= '0' && c <= '9') digits.push_back(c);
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
    digits.erase(digits.find_last_not_of('0') + 1);
    size_t fewest = 1;
    for (char buf[40]; fewest < 17; ++fewest) {
        std::snprintf(buf, sizeof buf, "%.*e", static_cast<int>(fewest) - 1, value);
        if (std::strtod(buf, nullptr) == value) break;
    }
    if (magnitude != 0.0) {
        EXPECT_EQ(digits.size(), fewest) << text;
    }
}

}  // namespace

TEST(Writer, DoublesAreShortestAndKeepAFraction) {
    const std::pair<double, const char*> cases[] = {
        {60.0, "60.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {-3.0, "-3.0"},
        {10000.0, "10000.0"},
        {99999.0, "99999.0"},
        {-99999.0, "-99999.0"},
        {99999.5, "99999.5"},
        {123456.0, "123456.0"},
        {4294967296.0, "4294967296.0"},
        {9007199254740993.0, "9007199254740992.0"},
        {0.1, "0.1"},
        {1.5, "1.5"},
        {0.1 + 0.2, "0.30000000000000004"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
        {std::nan(""), "null"},
    };
    for (const auto& [value, text] : cases) {
        const std::string out = written(value);
        EXPECT_EQ(out, text);
        if (std::isfinite(value)) {
            EXPECT_EQ(std::strtod(out.c_str(), nullptr), value) << out;
        }
    }
}

// Whole values with trailing zeros used to come out as "1e+05"; the plain
// range ends below 1e16 and starts at 1e-5, and the exponent form outside it
// carries only the digits that reading back needs.
TEST(Writer, DoublesAcrossMagnitudes) {
    const std::pair<double, const char*> cases[] = {
        {100000.0, "100000.0"},
        {600000.0, "600000.0"},
        {-1e6, "-1000000.0"},
        {1000000.0, "1000000.0"},
        {12000000.0, "12000000.0"},
        {120000.0, "120000.0"},
        {3600000.0, "3600000.0"},
        {1e15, "1000000000000000.0"},
        {9007199254740991.0, "9007199254740991.0"},
        {9007199254740992.0, "9007199254740992.0"},
        {9007199254740994.0, "9007199254740994.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e16"},
        {-1e16, "-1e16"},
        {1.5e16, "1.5e16"},
        {9223372036854775808.0, "9.223372036854776e18"},
        {1e21, "1e21"},
        {1e22, "1e22"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {0.00001, "0.00001"},
        {-0.00001, "-0.00001"},
        {0.0001, "0.0001"},
        {3e-4, "0.0003"},
        {9.999999999998899e-05, "0.00009999999999998899"},
        {1.25e-5, "0.0000125"},
        {9.99e-6, "9.99e-6"},
        {1e-7, "1e-7"},
        {1.5e-300, "1.5e-300"},
        {0.1, "0.1"},
        {123.456, "123.456"},
        {1234567.125, "1234567.125"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(written(value), text);
        expect_well_formed(value, written(value));
    }

    // Every power of ten from 1e-8 to 1e22, and the doubles on either side of it.
    for (int k = -8; k <= 22; ++k) {
        const double p = std::strtod(("1e" + std::to_string(k)).c_str(), nullptr);
        std::string expected;
        if (k < -5 || k > 15) expected = "1e" + std::to_string(k);
        else if (k < 0) expected = "0." + std::string(static_cast<size_t>(-k - 1), '0') + "1";
        else expected = "1" + std::string(static_cast<size_t>(k), '0') + ".0";
        EXPECT_EQ(written(p), expected);
        EXPECT_EQ(written(-p), "-" + expected);
        for (double v : {std::nextafter(p, 0.0), std::nextafter(p, 1e300), -std::nextafter(p, 0.0)})
            expect_well_formed(v, written(v));
    }

    // Whole values with every number of trailing zeros, from 1 to 9 leading digits.
    for (const char* lead : {"1", "6", "12", "36", "987654321"}) {
        for (size_t zeros = 0; std::strlen(lead) + zeros <= 25; ++zeros) {
            const std::string digits = lead + std::string(zeros, '0');
            const double v = std::strtod(digits.c_str(), nullptr);
            const std::string out = written(v);
            expect_well_formed(v, out);
            if (v < 1e16) {
                EXPECT_EQ(out, digits + ".0");
            }
        }
    }
}

TEST(Writer, IntegersInAndAroundTheSmallRange) {
    const std::pair<int64_t, const char*> cases[] = {
        {0, "0"},
        {7, "7"},
        {10, "10"},
        {99, "99"},
        {100, "100"},
        {127, "127"},
        {128, "128"},
        {-1, "-1"},
        {-10, "-10"},
        {-128, "-128"},
        {-129, "-129"},
        {INT64_MAX, "9223372036854775807"},
        {INT64_MIN, "-9223372036854775808"},
    };
    for (const auto& [value, text] : cases) {
        char buf[json::kMaxIntegerText + 1];
        EXPECT_EQ(std::string(buf, json::put_i64(buf, value)), text);
    }
}

TEST(Writer, EscapesOnlyQuotesBackslashAndControls) {
    std::string raw = "q\" b\\ / \b\t\n\f\r \x01\x1f\x7f caf\xc3\xa9";
    raw.push_back('\0');
    std::string out;
    json::append_string(out, raw);
    EXPECT_EQ(out, "\"q\\\" b\\\\ / \\b\\t\\n\\f\\r \\u0001\\u001f\x7f caf\xc3\xa9\\u0000\"");
}

// Texts of every length around the word steps of the copy, with and without
// a byte that needs an escape at each place; bytes near the escaped ranges
// and above 0x7f stay raw.
TEST(Writer, StringsOfEveryShortLength) {
    const char raw_bytes[] = {'a', '\x7f', '\xa0', ' ', '\x80', '~', '!', '#', ']'};
    for (size_t n = 0; n <= 20; ++n) {
        std::string plain;
        for (size_t i = 0; i < n; ++i) plain.push_back(raw_bytes[i % sizeof raw_bytes]);
        std::string out = "x";
        json::append_string(out, plain);
        EXPECT_EQ(out, "x\"" + plain + "\"");
        for (size_t at = 0; at < n; ++at) {
            for (const auto& [raw, escaped] :
                 {std::pair<char, std::string>{'"', "\\\""}, {'\\', "\\\\"}, {'\x1f', "\\u001f"}, {'\0', "\\u0000"}}) {
                std::string text = plain;
                text[at] = raw;
                out.clear();
                json::append_string(out, text);
                EXPECT_EQ(out, "\"" + plain.substr(0, at) + escaped + plain.substr(at + 1) + "\"") << n << " " << at;
            }
        }
    }
}

TEST(Writer, StepsAnswerShape) {
    steps::Result r;
    r.reached_step = 1;
    r.breakdown = PropVal(std::vector<std::string>{"a", "b"});
    r.step_times = {60.0, std::numeric_limits<double>::quiet_NaN()};
    Uuid u;
    u.bytes[15] = 0xAB;
    r.uuids = {u, u};
    r.step_ends = {2, 2};
    steps::Result none;
    none.breakdown = PropVal(uint32_t{7});
    std::string out;
    steps::append_output(out, std::vector<steps::Result>{r, none});
    EXPECT_EQ(out,
              "{\"result\":[[1,[\"a\",\"b\"],[60.0,null],[[\"00000000-0000-0000-0000-0000000000ab\","
              "\"00000000-0000-0000-0000-0000000000ab\"],[]]],[-1,7,[],[]]]}");
    out.clear();
    steps::append_output(out, std::vector<steps::Result>{});
    EXPECT_EQ(out, "{\"result\":[]}");
}

// A result equal to the one before it is copied as text: only a bit-for-bit
// equal path may be, since 0.0 and -0.0 are equal but print apart.
TEST(Writer, StepsAnswerRepeatsOnlyIdenticalPaths) {
    Uuid u;
    u.bytes[0] = 0x12;
    steps::Result a;
    a.reached_step = 1;
    a.breakdown = PropVal(std::string("a"));
    a.step_times = {0.0};
    a.uuids = {u, u};
    a.step_ends = {1, 2};
    steps::Result b = a;
    b.breakdown = PropVal(uint32_t{2});
    steps::Result c = b;
    c.step_times = {-0.0};
    steps::Result d = c;
    d.uuids.pop_back();
    d.step_ends[1] = 1;
    // The same ids as c, split between the steps otherwise.
    steps::Result e = c;
    e.step_ends[0] = 2;
    std::string out;
    steps::append_output(out, std::vector<steps::Result>{a, b, c, d, e});
    const std::string id = "\"12000000-0000-0000-0000-000000000000\"";
    const std::string ids = "[[" + id + "],[" + id + "]]";
    EXPECT_EQ(out, "{\"result\":[[1,\"a\",[0.0]," + ids + "],[1,2,[0.0]," + ids + "],[1,2,[-0.0]," + ids +
                       "],[1,2,[-0.0],[[" + id + "],[]]],[1,2,[-0.0],[[" + id + "," + id + "],[]]]]}");
}

// Result fields are refilled in place for every value: growing must keep the
// items already there, and a copy must not share its source's storage.
TEST(Writer, StepsResultBufferGrowsAndCopiesWholly) {
    steps::Buffer<uint32_t> b{1, 2, 3};
    b.resize(1000);
    for (uint32_t i = 3; i < 1000; ++i) b[i] = i + 1;
    EXPECT_EQ(b[0], 1u);
    EXPECT_EQ(b[2], 3u);
    EXPECT_EQ(b.back(), 1000u);
    steps::Buffer<uint32_t> copy = b;
    copy[0] = 7;
    EXPECT_EQ(b[0], 1u);
    b.resize(2);
    EXPECT_FALSE(copy == b);
    steps::Buffer<uint32_t> moved = std::move(copy);
    EXPECT_EQ(moved.size(), 1000u);
    EXPECT_EQ(moved[999], 1000u);
    EXPECT_TRUE(copy.empty());
}

TEST(Writer, TrendsAnswerShape) {
    trends::ResultStruct r;
    r.interval_start = UINT64_MAX;
    r.outcome = -1;
    r.breakdown = PropVal(std::string("x"));
    std::string out;
    trends::append_output(out, {r});
    EXPECT_EQ(out, "{\"result\":[[18446744073709551615,-1,\"x\",\"00000000-0000-0000-0000-000000000000\"]]}");
}
