// Decimal numbers to doubles, correctly rounded (to nearest, ties to even),
// for the JSON reader: the timestamp of every event passes through here.
//
// The reader gathers a number's first 19 significant digits and its decimal
// exponent in the one scan that checks its grammar; decimal_to_double turns
// them into the double without looking at the text again. In the rare case
// that the answer cannot be proven from those figures it says so, and
// to_double converts the text with the library instead.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <string_view>

namespace funnels::json {

// The value digits × 10^exponent. `digits` holds at most 19 significant
// digits; `truncated` says that nonzero digits followed them, so that the
// value lies strictly between digits × 10^exponent and (digits + 1) × 10^exponent.
struct Decimal {
    uint64_t digits = 0;
    int64_t exponent = 0;
    bool negative = false;
    bool truncated = false;
};

enum class Rounding {
    Done,       // `out` holds the double
    TooLarge,   // beyond the largest double: no value
    Undecided,  // the figures leave the rounding open: convert the text
};

// The figures of a well-formed JSON number, however many digits it has.
Decimal gather_decimal(std::string_view number);

// The nearest double to the well-formed JSON number `number`, whose figures
// are `d`; false when its magnitude is too large for a double. Numbers too
// small for one read as zero or a subnormal.
bool to_double(const Decimal& d, std::string_view number, double& out);
inline bool text_to_double(std::string_view number, double& out) {
    return to_double(gather_decimal(number), number, out);
}

// Small significands with small exponents: w and 10^|q| are exact doubles,
// and one multiplication or division rounds correctly. False, leaving `out`
// alone, for any other figures.
inline constexpr double kExactPowersOfTen[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                               1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
[[gnu::always_inline]] inline bool exact_by_one_operation(const Decimal& d, double& out) {
    if (d.digits > uint64_t{1} << 53 || d.exponent < -22 || d.exponent > 22 || d.truncated) return false;
    const double w = static_cast<double>(d.digits);
    const double v = d.exponent < 0 ? w / kExactPowersOfTen[-d.exponent] : w * kExactPowersOfTen[d.exponent];
    out = d.negative ? -v : v;
    return true;
}

namespace detail {

__extension__ typedef unsigned __int128 u128;

// Why the conversion is exact.
//
// The value is V = w × 10^q = w × 5^q × 2^q. For every q that can give a
// finite nonzero double, the table holds T, the first 128 bits of 5^q cut
// off (never rounded up), with its binary exponent: 5^q = (T + ε) × 2^t,
// 0 <= ε < 1, and ε = 0 exactly where 5^q fits in 128 bits (0 <= q <= 55).
// With w shifted left until its top bit is set (w' = w × 2^z), the 192-bit
// product P = w' × T gives V = (P + w' × ε) × 2^(t + q - z): the true value
// lies in [P, P + 2^64) in units of P's lowest bit, and equals P when ε = 0.
//
// Rounding to a double keeps 53 bits from P's top bit down (fewer for a
// subnormal) and looks at the next one, the round bit. The result changes
// only where the value crosses a halfway point between two doubles: an odd
// multiple of the round bit's weight. When ε = 0, P is the value and the
// usual rule applies (up when the round bit is set and anything below it
// is, or the kept bits are odd). When ε > 0 the value lies strictly above P
// and less than 2^64 above it: with the round bit set it is past the
// halfway point, so it rounds up; with it clear it stays below the halfway
// point and rounds down, unless every bit between the round bit and bit 64
// is set, for then the halfway point may lie within 2^64 of P: only that
// case is left undecided, and the library converts the text. Crossing into
// the next binade needs no care: its first halfway point is a full step
// away.
//
// A number with more than 19 significant digits is w followed by more
// digits: its value lies strictly between w × 10^q and (w + 1) × 10^q. Both
// ends are rounded as above; rounding is monotonic, so when they agree the
// value rounds to the same double, and otherwise the library decides.
//
// Below the table's range the value is less than half the smallest
// subnormal (zero); above it every nonzero value overflows.
inline constexpr int kMinExponent = -342;  // 10^19 × 10^-343 < 2^-1075
inline constexpr int kMaxExponent = 308;   // 10^309 overflows

struct Power {
    uint64_t hi, lo;  // T: 5^q = (T + ε) × 2^exp2, 2^127 <= T < 2^128
    int32_t exp2;
    bool exact;  // ε = 0
};
extern const std::array<Power, kMaxExponent - kMinExponent + 1> kPowers;

// P = w' × T in three words, the lowest first.
struct Product {
    uint64_t p0, p1, p2;
};
[[gnu::always_inline]] inline Product multiply(uint64_t wn, const Power& t) {
    const u128 high = static_cast<u128>(wn) * t.hi, low = static_cast<u128>(wn) * t.lo;
    const u128 middle = (low >> 64) + static_cast<uint64_t>(high);
    return {static_cast<uint64_t>(low), static_cast<uint64_t>(middle),
            static_cast<uint64_t>(high >> 64) + static_cast<uint64_t>(middle >> 64)};
}

// The usual case: a normal double where the cut leaves no doubt; false for
// everything else, which decimal_to_double settles. The round bit is random
// from number to number, so it is added rather than branched on.
[[gnu::always_inline]] inline bool round_normal(uint64_t w, int64_t q, uint64_t& bits) {
    if (w == 0 || q < kMinExponent || q > kMaxExponent) return false;
    const Power& t = kPowers[static_cast<size_t>(q - kMinExponent)];
    const int z = std::countl_zero(w);
    auto [p0, p1, p2] = multiply(w << z, t);
    // P's top bit is 190 + upper. Without it set, P moves up one bit, so
    // that the 53 bits kept are the top of p2 and the round bit is bit 10.
    const int upper = static_cast<int>(p2 >> 63);
    if (!upper) {
        p2 = p2 << 1 | p1 >> 63;
        p1 = p1 << 1 | p0 >> 63;
    }
    const uint64_t round = (p2 >> 10) & 1, below = p2 & 0x3FF;
    uint64_t m = p2 >> 11;
    uint64_t up = round;
    if (t.exact) {
        up &= (below | p1 | p0) != 0 || (m & 1);
    } else if ((round == 0) & (below == 0x3FF) & ((p1 | 1) == ~uint64_t{0})) {
        // Every bit down to bit 64 of P is set (P's bit 63, moved up into
        // p1, is left out either way): the halfway point may lie in the cut.
        return false;
    }
    int biased = 190 + upper + t.exp2 + static_cast<int>(q) - z + 1023;
    if (biased < 1) return false;  // a subnormal
    m += up;
    if (m >> 53) {
        m >>= 1;
        ++biased;
    }
    if (biased >= 2047) return false;  // too large
    bits = static_cast<uint64_t>(biased) << 52 | (m & ((uint64_t{1} << 52) - 1));
    return true;
}

}  // namespace detail

// The usual cases, inline in the reader: false when they do not apply, and
// then decimal_to_double settles the figures.
[[gnu::always_inline]] inline bool quick_decimal_to_double(const Decimal& d, double& out) {
    if (exact_by_one_operation(d, out)) return true;
    uint64_t bits;
    if (d.truncated || !detail::round_normal(d.digits, d.exponent, bits)) return false;
    out = std::bit_cast<double>(bits | uint64_t{d.negative} << 63);
    return true;
}

Rounding decimal_to_double(const Decimal& d, double& out);

}  // namespace funnels::json
