#include "decimal_to_double.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>
#include <system_error>

namespace funnels::json {

namespace {

using detail::kMaxExponent;
using detail::kMinExponent;
using detail::Power;
using detail::u128;

// An unsigned integer of 1024 bits, only for building the table.
struct Big {
    uint32_t limb[32] = {};  // least significant first

    constexpr int bit_length() const {
        for (int i = 31; i >= 0; --i)
            if (limb[i]) return i * 32 + 32 - std::countl_zero(limb[i]);
        return 0;
    }
    constexpr void multiply(uint32_t k) {
        uint64_t carry = 0;
        for (uint32_t& l : limb) {
            const uint64_t v = uint64_t{l} * k + carry;
            l = static_cast<uint32_t>(v);
            carry = v >> 32;
        }
    }
    constexpr void divide(uint32_t k) {
        uint64_t rest = 0;
        for (int i = 31; i >= 0; --i) {
            const uint64_t v = rest << 32 | limb[i];
            limb[i] = static_cast<uint32_t>(v / k);
            rest = v % k;
        }
    }
    // Bits from..from+127 (from >= 0), and whether any bit below them is set.
    constexpr u128 bits(int from, bool& dropped) const {
        dropped = (limb[from / 32] & ((uint32_t{1} << (from % 32)) - 1)) != 0;
        for (int i = 0; i < from / 32; ++i) dropped |= limb[i] != 0;
        u128 v = 0;
        for (int k = 3; k >= 0; --k) {
            const int i = from / 32 + k;
            const uint64_t pair = (i + 1 < 32 ? uint64_t{limb[i + 1]} << 32 : 0) | (i < 32 ? limb[i] : 0);
            v = v << 32 | static_cast<uint32_t>(pair >> (from % 32));
        }
        return v;
    }
};

// `big` is 5^q × 2^scale; the entry normalises it to 128 bits.
constexpr Power entry(const Big& big, int scale) {
    const int length = big.bit_length();
    bool dropped = false;
    u128 t;
    if (length <= 128) {
        t = 0;
        for (int i = 3; i >= 0; --i) t = t << 32 | big.limb[i];
        t <<= 128 - length;
    } else {
        t = big.bits(length - 128, dropped);
    }
    return {static_cast<uint64_t>(t >> 64), static_cast<uint64_t>(t), length - 128 - scale, !dropped};
}

constexpr auto make_powers() {
    std::array<Power, kMaxExponent - kMinExponent + 1> table{};
    Big power;
    power.limb[0] = 1;
    for (int q = 0; q <= kMaxExponent; ++q) {
        table[q - kMinExponent] = entry(power, 0);
        power.multiply(5);
    }
    // 2^960 / 5^n, cut off, by one exact division per step (the floor of a
    // floor divided again is the floor of the whole quotient); 2^960 leaves
    // more than 128 bits at n = 342.
    constexpr int scale = 960;
    Big reciprocal;
    reciprocal.limb[scale / 32] = 1;
    for (int n = 1; n <= -kMinExponent; ++n) {
        reciprocal.divide(5);
        table[-n - kMinExponent] = entry(reciprocal, scale);
    }
    return table;
}

}  // namespace

namespace detail {
extern constexpr std::array<Power, kMaxExponent - kMinExponent + 1> kPowers = make_powers();
}  // namespace detail

namespace {

using detail::kPowers;
static_assert(kPowers[-kMinExponent].exact && kPowers[-kMinExponent + 55].exact && !kPowers[-kMinExponent + 56].exact &&
              !kPowers[-kMinExponent - 1].exact);

// The bits of the double nearest to w × 10^q (w exact), as argued in the
// header, for every case: subnormals, overflow, exact powers.
Rounding round_to_bits(uint64_t w, int64_t q, uint64_t& bits) {
    if (w == 0 || q < kMinExponent) {
        bits = 0;
        return Rounding::Done;
    }
    if (q > kMaxExponent) return Rounding::TooLarge;
    const Power& t = kPowers[static_cast<size_t>(q - kMinExponent)];
    const int z = std::countl_zero(w);
    const auto [p0, p1, p2] = detail::multiply(w << z, t);
    const int top = p2 >> 63 ? 191 : 190;
    const int scale = t.exp2 + static_cast<int>(q) - z;  // the weight of P's bit 0 is 2^scale
    // The round bit: 53 bits below the top, or above the weight of half the
    // smallest subnormal.
    int rb = top - 53;
    if (rb < -1075 - scale) rb = -1075 - scale;
    if (rb >= 192) {  // below half the smallest subnormal
        bits = 0;
        return Rounding::Done;
    }
    // rb lies in 137..191, inside the top word.
    const int in_top = rb - 128;
    uint64_t m = in_top == 63 ? 0 : p2 >> (in_top + 1);
    const bool round = (p2 >> in_top) & 1;
    const uint64_t below_mask = (uint64_t{1} << in_top) - 1;
    const uint64_t below = p2 & below_mask;
    bool up;
    if (t.exact) {
        up = round && (below != 0 || p1 != 0 || p0 != 0 || (m & 1));
    } else {
        if (!round && below == below_mask && p1 == ~uint64_t{0}) return Rounding::Undecided;
        up = round;
    }
    m += up;
    int shift = rb + 1 + scale;  // the weight of m's bit 0
    if (m >> 53) {
        m >>= 1;
        ++shift;
    }
    if (m >> 52) {
        const int biased = shift + 52 + 1023;
        if (biased >= 2047) return Rounding::TooLarge;
        bits = static_cast<uint64_t>(biased) << 52 | (m & ((uint64_t{1} << 52) - 1));
    } else {
        bits = m;  // a subnormal, or zero
    }
    return Rounding::Done;
}

// The bits of the double nearest to m × 2^e (m > 0), for values well inside
// the normal range.
uint64_t round_binary(uint64_t m, int e) {
    const int z = std::countl_zero(m);
    const uint64_t n = m << z;
    uint64_t kept = n >> 11;
    const bool round = (n >> 10) & 1, rest = (n & 0x3FF) != 0;
    kept += round && (rest || (kept & 1));
    int biased = e + 11 - z + 52 + 1023;
    if (kept >> 53) {
        kept >>= 1;
        ++biased;
    }
    return static_cast<uint64_t>(biased) << 52 | (kept & ((uint64_t{1} << 52) - 1));
}

constexpr auto make_powers_of_five() {
    std::array<uint64_t, 28> p{};
    p[0] = 1;
    for (size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * 5;
    return p;
}
constexpr auto kPowersOfFive = make_powers_of_five();

}  // namespace

Rounding decimal_to_double(const Decimal& d, double& out) {
    if (exact_by_one_operation(d, out)) return Rounding::Done;
    uint64_t bits;
    Rounding r = round_to_bits(d.digits, d.exponent, bits);
    // A value exactly at a halfway point (or at a double) is a dyadic
    // fraction: with a negative exponent its digits then divide by 5^-q, and
    // the value is the quotient times 2^q, rounded exactly.
    if (r == Rounding::Undecided && !d.truncated && d.exponent < 0 &&
        -d.exponent < static_cast<int64_t>(kPowersOfFive.size()) && d.digits % kPowersOfFive[-d.exponent] == 0) {
        bits = round_binary(d.digits / kPowersOfFive[-d.exponent], static_cast<int>(d.exponent));
        r = Rounding::Done;
    }
    if (r == Rounding::Done && d.truncated) {
        uint64_t above;
        if (round_to_bits(d.digits + 1, d.exponent, above) != Rounding::Done || above != bits) r = Rounding::Undecided;
    }
    if (r == Rounding::Done) out = std::bit_cast<double>(bits | uint64_t{d.negative} << 63);
    return r;
}

Decimal gather_decimal(std::string_view number) {
    Decimal d;
    const char* p = number.data();
    const char* const end = p + number.size();
    if (p < end && *p == '-') {
        d.negative = true;
        ++p;
    }
    int significant = 0;
    int64_t shift = 0;  // from the digits dropped or after the point
    auto digit = [&](char c, bool fraction) {
        if (d.digits == 0 && c == '0') {
            shift -= fraction;
        } else if (significant < 19) {
            d.digits = d.digits * 10 + static_cast<uint64_t>(c - '0');
            ++significant;
            shift -= fraction;
        } else {
            shift += !fraction;
            d.truncated |= c != '0';
        }
    };
    for (; p < end && *p >= '0' && *p <= '9'; ++p) digit(*p, false);
    if (p < end && *p == '.')
        for (++p; p < end && *p >= '0' && *p <= '9'; ++p) digit(*p, true);
    int64_t exponent = 0;
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        const bool negative = p < end && *p == '-';
        if (p < end && (*p == '+' || *p == '-')) ++p;
        // Past 10^15 the value is settled: no line holds that many digits.
        for (; p < end && *p >= '0' && *p <= '9'; ++p)
            if (exponent < 1'000'000'000'000'000) exponent = exponent * 10 + (*p - '0');
        if (negative) exponent = -exponent;
    }
    d.exponent = exponent + shift;
    return d;
}

bool to_double(const Decimal& d, std::string_view number, double& out) {
    switch (decimal_to_double(d, out)) {
        case Rounding::Done: return true;
        case Rounding::TooLarge: return false;
        case Rounding::Undecided: break;
    }
    const char* b = number.data();
    const char* e = b + number.size();
    auto r = std::from_chars(b, e, out);
    if (r.ec == std::errc()) return true;
    // Out of range: underflow reads as zero or a subnormal, overflow fails.
    std::string copy(number);
    out = std::strtod(copy.c_str(), nullptr);
    return std::isfinite(out);
}

}  // namespace funnels::json
