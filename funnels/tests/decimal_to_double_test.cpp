// Numbers read as doubles: the reader's one-pass conversion against the
// library's, on hard cases and on millions of spellings of random doubles.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>

#include "decimal_to_double.h"
#include "json_reader.h"

using namespace funnels::json;

namespace {

// What the library makes of a JSON number: the double (from_chars, strtod
// for what underflows), or nothing when it is too large.
std::optional<double> library_value(const std::string& text) {
    double v;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec == std::errc() && r.ptr == text.data() + text.size()) return v;
    v = std::strtod(text.c_str(), nullptr);
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

// The reader's timestamp of `text`, followed by more of the request as in
// a line, or nothing when it fails with "number out of range".
std::optional<double> reader_value(const std::string& text) {
    const std::string line = text + ",\"uuid\":\"0189a3b4-c5d6-7e8f-9012-3456789abcde\"}";
    Reader r(line);
    try {
        const double v = r.read_f64();
        EXPECT_EQ(r.position(), text.size()) << text;
        return v;
    } catch (const JsonError& e) {
        EXPECT_EQ(e.description(), "number out of range") << text;
        EXPECT_EQ(e.column(), 1u) << text;
        return std::nullopt;
    }
}

// Equal as doubles and in their bits: -0.0 is not 0.0.
void expect_same(const std::string& text, std::optional<double> got, std::optional<double> want) {
    ASSERT_EQ(got.has_value(), want.has_value()) << text;
    if (got) {
        EXPECT_EQ(std::bit_cast<uint64_t>(*got), std::bit_cast<uint64_t>(*want)) << text << ": " << *got;
    }
}

void expect_as_library(const std::string& text) {
    const auto want = library_value(text);
    expect_same(text, reader_value(text), want);
    double v;
    const bool finite = text_to_double(text, v);
    expect_same(text, finite ? std::optional<double>(v) : std::nullopt, want);
    // Also at the very end of the text, where the reader takes the full token.
    Reader r(text);
    try {
        expect_same(text + " (alone)", r.read_f64(), want);
    } catch (const JsonError&) {
        expect_same(text + " (alone)", std::nullopt, want);
    }
}

}  // namespace

TEST(DecimalToDouble, HardCasesMatchTheLibrary) {
    // One case a line, as the table reads.
    // clang-format off
    const char* cases[] = {
        // zeros, whatever the exponent
        "0", "-0", "0.0", "-0.0", "0e0", "-0.0e10", "0e999999999999999999999", "0.000000000000000000000000",
        // halfway between two doubles: ties to even, and a trailing digit tips it
        "9007199254740993", "9007199254740995", "9007199254740993.0000000000000000001",
        "1.00000000000000011102230246251565404236316680908203125",
        "1.00000000000000011102230246251565404236316680908203124",
        "1.00000000000000011102230246251565404236316680908203126",
        "1.0000000000000002220446049250313080847263336181640625",
        "0.1000000000000000055511151231257827021181583404541015625",
        "0.1000000000000000055511151231257827021181583404541015624",
        "0.1000000000000000055511151231257827021181583404541015626",
        "9223372036854775807", "9223372036854775808", "9223372036854776832", "9223372036854776833",
        "18446744073709551615", "18446744073709551616", "18446744073709553664", "18446744073709553665",
        "4816176126448076.5", "71076761813215636.0", "-3373009686883016.25", "9007199254740991.5",
        "9007199254740993.000", "900719925474099.35", "1152921504606846977.0e-1",
        // 19 digits and more
        "1234567890123456789", "12345678901234567890", "1234567890123456789012345678901234567890",
        "0.12345678901234567890123", "123456789012345678.9", "1700000000.123456789012345678",
        "4503599627370496.5", "4503599627370497.5", "4503599627370496.500000000000000000001",
        "2.00000000000000000000000000000000000000000000000000000000001",
        "99999999999999999999999999999999999999999999999999999999999999999999999999999999",
        // the shapes of timestamps
        "1700000000", "1700000000.1", "1700000000.123", "1700000000.1234567", "1724914876.0004344",
        "1725461569.893555", "1.7e9", "17e8", "170000000000000000000e-11",
        // subnormals and the edge of the normal range
        "4.9406564584124654e-324", "5e-324", "2.4703282292062327e-324", "2.4703282292062328e-324",
        "2.470328229206232720882e-324", "1e-323", "2.2250738585072009e-308", "2.2250738585072011e-308",
        "2.2250738585072012e-308", "2.2250738585072014e-308",
        "2.225073858507201136057409796709131975934819546351645648e-308", "4.4501477170144023e-308",
        "1e-320", "1.5e-310", "-1e-310", "1e-400", "-1e-400", "1e-342", "1e-343", "9.99e-325",
        // the edge of overflow
        "1.7976931348623157e308", "1.7976931348623158e308", "1.7976931348623159e308", "-1.7976931348623159e308",
        "1.797693134862315807937289714053e308", "1e308", "1e309", "-1e309", "10e308", "0.1e310",
        "179769313486231580793728971405301e276",
        // exponents of many digits
        "1e0000000000000000000000000000000000001", "1e-00000000000000000000000000000000000002",
        "1e99999999999999999999999", "1e-99999999999999999999999", "1E+22", "1e23", "8.98846567431158e307",
        "1e22", "9007199254740992e22", "9007199254740993e-22",
        // leading zeros of a fraction, exact powers of five
        "0.000000000000000000000000000000000000001234", "0.00000000000000000000000000000000000000000000001",
        "7450580596923828125", "7450580596923828125e1", "1490116119384765625e-27", "30517578125e-15",
        "-2.5e-1", "123456789012345.6", "0.30000000000000004", "2E+3",
    };
    // clang-format on
    for (const char* text : cases) expect_as_library(text);
}

// Random doubles of every magnitude in their shortest and 17-digit
// spellings, times of the kind a database sends, and random digit strings,
// which land near halfway points and past 19 digits. Up to 19 digits the
// rounding is left undecided only in the case the design names, which
// random figures all but never meet; past them, where the digits kept
// leave a range that holds a halfway point.
TEST(DecimalToDouble, RandomSpellingsMatchTheLibrary) {
    std::mt19937_64 rng(20260102);
    int undecided = 0, compared = 0, long_undecided = 0, long_compared = 0;
    auto check = [&](const std::string& text) {
        const auto want = library_value(text);
        const auto got = reader_value(text);
        ++compared;
        if (got.has_value() != want.has_value() ||
            (got && std::bit_cast<uint64_t>(*got) != std::bit_cast<uint64_t>(*want))) {
            ADD_FAILURE() << text;
            return false;
        }
        double v;
        const Decimal d = gather_decimal(text);
        const bool open = decimal_to_double(d, v) == Rounding::Undecided;
        (d.truncated ? long_undecided : undecided) += open;
        long_compared += d.truncated;
        return true;
    };
    char buf[64];
    for (int i = 0; i < 1'000'000; ++i) {
        double d;
        do d = std::bit_cast<double>(rng());
        while (!std::isfinite(d));
        *std::to_chars(buf, buf + sizeof buf, d).ptr = '\0';
        if (!check(buf)) break;
        *std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific, 16).ptr = '\0';
        if (!check(buf)) break;
    }
    for (int i = 0; i < 500'000; ++i) {
        const double t = 1.6e9 + static_cast<double>(rng() % 400'000'000'000'000) * 1e-6;
        *std::to_chars(buf, buf + sizeof buf, t).ptr = '\0';
        if (!check(buf)) break;
        *std::to_chars(buf, buf + sizeof buf, t, std::chars_format::fixed, 7).ptr = '\0';
        if (!check(buf)) break;
    }
    for (int i = 0; i < 500'000; ++i) {
        std::string text = rng() % 4 ? "" : "-";
        const int digits = 1 + static_cast<int>(rng() % 25);
        for (int k = 0; k < digits; ++k) text += static_cast<char>('0' + (k == 0 ? 1 + rng() % 9 : rng() % 10));
        const int point = static_cast<int>(rng() % (digits + 1));
        if (point > 0 && point < digits) text.insert(text.size() - static_cast<size_t>(point), ".");
        if (rng() % 2) text += "e" + std::to_string(static_cast<int>(rng() % 700) - 350);
        if (!check(text)) break;
    }
    EXPECT_EQ(compared, 3'500'000);
    EXPECT_LE(undecided, 2) << "of " << compared - long_compared;
    EXPECT_LE(long_undecided, long_compared / 100) << "of " << long_compared;
}
