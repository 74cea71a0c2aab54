#include "json_writer.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

namespace funnels::json {

namespace {

// 0 = copy, 'u' = \u00xx, other = the letter after the backslash.
constexpr auto make_escape_table() {
    std::array<char, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 'u';
    t['\b'] = 'b';
    t['\t'] = 't';
    t['\n'] = 'n';
    t['\f'] = 'f';
    t['\r'] = 'r';
    t['"'] = '"';
    t['\\'] = '\\';
    return t;
}
constexpr auto kEscape = make_escape_table();

constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;

// High bits set in the lanes of `w` that hold '"', '\\' or a byte below 0x20.
// A borrow starts only at such a lane, so the result is zero exactly when no
// byte needs an escape (bytes from 0x80 up are written raw).
uint64_t escape_lanes(uint64_t w) {
    const uint64_t q = w ^ (kOnes * '"'), b = w ^ (kOnes * '\\');
    return (((q - kOnes) & ~q) | ((b - kOnes) & ~b) | ((w - kOnes * 0x20) & ~w)) & kHighs;
}

// Copies the text to p a word at a time, the last word overlapping the one
// before it, and tells whether it needed no escape. Most texts are short
// names: this avoids a branch per byte and the call of a general copy.
bool copy_plain(char* p, const char* s, size_t n) {
    uint64_t hit = 0;
    if (n >= 8) {
        uint64_t w;
        for (size_t i = 0; i + 8 < n; i += 8) {
            std::memcpy(&w, s + i, 8);
            hit |= escape_lanes(w);
            std::memcpy(p + i, &w, 8);
        }
        std::memcpy(&w, s + n - 8, 8);
        hit |= escape_lanes(w);
        std::memcpy(p + n - 8, &w, 8);
    } else if (n >= 4) {
        uint32_t x, y;
        std::memcpy(&x, s, 4);
        std::memcpy(&y, s + n - 4, 4);
        hit = escape_lanes(x | uint64_t{y} << 32);
        std::memcpy(p, &x, 4);
        std::memcpy(p + n - 4, &y, 4);
    } else {
        for (size_t i = 0; i < n; ++i) {
            p[i] = s[i];
            hit |= static_cast<uint64_t>(kEscape[static_cast<unsigned char>(s[i])]);
        }
    }
    return hit == 0;
}

}  // namespace

char* put_string(char* p, std::string_view text) {
    *p++ = '"';
    if (copy_plain(p, text.data(), text.size())) {
        p += text.size();
        *p++ = '"';
        return p;
    }
    size_t run = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char e = kEscape[static_cast<unsigned char>(text[i])];
        if (e == 0) continue;
        p = std::copy(text.data() + run, text.data() + i, p);
        run = i + 1;
        *p++ = '\\';
        *p++ = e;
        if (e == 'u') {
            static constexpr char hex[] = "0123456789abcdef";
            unsigned char c = static_cast<unsigned char>(text[i]);
            *p++ = '0';
            *p++ = '0';
            *p++ = hex[c >> 4];
            *p++ = hex[c & 15];
        }
    }
    p = std::copy(text.data() + run, text.data() + text.size(), p);
    *p++ = '"';
    return p;
}

void append_string(std::string& out, std::string_view text) {
    const size_t at = out.size();
    out.resize(at + max_string_text(text.size()));
    out.resize(static_cast<size_t>(put_string(out.data() + at, text) - out.data()));
}

namespace {

constexpr auto make_digit_pairs() {
    std::array<char, 200> t{};
    for (int i = 0; i < 100; ++i) {
        t[2 * i] = static_cast<char>('0' + i / 10);
        t[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
    return t;
}
constexpr auto kDigitPairs = make_digit_pairs();

}  // namespace

// Two digits per step from the end: cheaper than the general conversion for
// the many short numbers of an answer.
char* put_u64(char* p, uint64_t value) {
    char buf[20];
    char* const end = buf + sizeof buf;
    char* q = end;
    while (value >= 100) {
        const size_t pair = static_cast<size_t>(value % 100) * 2;
        value /= 100;
        q -= 2;
        std::memcpy(q, &kDigitPairs[pair], 2);
    }
    if (value >= 10) {
        q -= 2;
        std::memcpy(q, &kDigitPairs[static_cast<size_t>(value) * 2], 2);
    } else {
        *--q = static_cast<char>('0' + value);
    }
    const size_t n = static_cast<size_t>(end - q);
    std::memcpy(p, q, n);
    return p + n;
}

namespace {

// The text of every value from -128 to 127, for the small counts and step
// numbers of the answers: one fixed-size copy, no branch on the digits.
struct SmallInt {
    char text[4];
    uint8_t size;
};
constexpr auto make_small_ints() {
    std::array<SmallInt, 256> t{};
    for (int v = -128; v < 128; ++v) {
        SmallInt& e = t[static_cast<size_t>(v + 128)];
        int m = v < 0 ? -v : v;
        char digits[3];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + m % 10);
            m /= 10;
        } while (m);
        if (v < 0) e.text[e.size++] = '-';
        while (n) e.text[e.size++] = digits[--n];
    }
    return t;
}
constexpr auto kSmallInts = make_small_ints();

}  // namespace

char* put_i64(char* p, int64_t value) {
    if (value >= -128 && value < 128) {
        const SmallInt& e = kSmallInts[static_cast<size_t>(value + 128)];
        std::memcpy(p, e.text, 4);
        return p + e.size;
    }
    if (value < 0) {
        *p++ = '-';
        return put_u64(p, uint64_t{0} - static_cast<uint64_t>(value));
    }
    return put_u64(p, static_cast<uint64_t>(value));
}

char* put_double(char* p, double value) {
    // Whole values below 2^53 (the many zero and whole step times among them)
    // are exact integers whose neighbours lie at most 1 away, so no shorter
    // digits read back to them: their integer digits are the shortest form.
    const double magnitude = std::fabs(value);
    if (magnitude < 0x1p53 && static_cast<double>(static_cast<uint64_t>(magnitude)) == magnitude) {
        *p = '-';
        p += std::signbit(value);
        p = put_u64(p, static_cast<uint64_t>(magnitude));
        std::memcpy(p, ".0", 2);
        return p + 2;
    }
    if (!std::isfinite(value)) {
        std::memcpy(p, "null", 4);
        return p + 4;
    }
    // From 1e-5 up to 1e16 the plain form, in which the shortest digits are
    // those of the shortest scientific form, laid out. Every double from 2^53
    // up is whole and gets ".0"; below it the whole ones took the path above.
    if (magnitude >= 1e-5 && magnitude < 1e16) {
        p = std::to_chars(p, p + kMaxDoubleText, value, std::chars_format::fixed).ptr;
        if (magnitude >= 0x1p53) {
            std::memcpy(p, ".0", 2);
            p += 2;
        }
        return p;
    }
    // Beyond it "d.ddde+XX" becomes d.dddeXX: no "+", no leading zeros.
    char* const end = std::to_chars(p, p + kMaxDoubleText, value, std::chars_format::scientific).ptr;
    char* e = end - 4;
    while (*e != 'e') --e;
    char* q = e + 1;
    if (*q == '-') ++q;
    const char* digits = e + 2;
    while (*digits == '0') ++digits;
    return std::copy(digits, static_cast<const char*>(end), q);
}

void append_double(std::string& out, double value) {
    char buf[kMaxDoubleText];
    out.append(buf, put_double(buf, value));
}

}  // namespace funnels::json
