#include "json_reader.h"

#include <array>
#include <charconv>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "decimal_to_double.h"
#include "json_writer.h"

namespace funnels::json {

namespace {

std::string locate(const std::string& description, size_t line, size_t column) {
    return description + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Digits only, no sign. False on overflow.
bool parse_digits_u64(std::string_view digits, uint64_t& value) {
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    return r.ec == std::errc() && r.ptr == digits.data() + digits.size();
}

// Stop bytes while scanning a string: quotation mark, backslash, controls,
// and non-ASCII bytes (whose UTF-8 form is checked there).
constexpr auto make_string_stop_table() {
    std::array<bool, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = true;
    for (int c = 0x80; c < 0x100; ++c) t[c] = true;
    t['"'] = true;
    t['\\'] = true;
    return t;
}
constexpr auto kStringStop = make_string_stop_table();

// First offset from `i` holding a stop byte, or n. Sixteen bytes per step
// in a vector (signed bytes: controls and every non-ASCII byte lie below
// 0x20), then eight in a word: a byte is flagged when it equals '"' or
// '\\', is below 0x20 or is not ASCII; borrows can only flag bytes above the
// first real one, so the lowest flag is exact.
size_t find_string_stop(const char* s, size_t i, size_t n) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), space = _mm_set1_epi8(0x20);
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                          _mm_cmplt_epi8(v, space));
        if (const int mask = _mm_movemask_epi8(stop))
            return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
#endif
    constexpr uint64_t ones = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    while (i + 8 <= n) {
        uint64_t w;
        std::memcpy(&w, s + i, 8);
        uint64_t q = w ^ (ones * '"'), b = w ^ (ones * '\\');
        uint64_t hit = ((q - ones) & ~q) | ((b - ones) & ~b) | ((w - ones * 0x20) & ~w) | w;
        hit &= highs;
        if (hit) return i + static_cast<size_t>(__builtin_ctzll(hit) >> 3);
        i += 8;
    }
    while (i < n && !kStringStop[static_cast<unsigned char>(s[i])]) ++i;
    return i;
}

}  // namespace

JsonError::JsonError(std::string description, size_t line, size_t column)
    : std::runtime_error(locate(description, line, column)), description_(std::move(description)), line_(line),
      column_(column) {}

namespace {

// Length of the well-formed UTF-8 sequence of a non-ASCII lead byte at i, or 0.
size_t utf8_sequence(const unsigned char* s, size_t i, size_t n) {
    unsigned char c = s[i];
    size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0) lo = 0xA0;  // overlong
        if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0) lo = 0x90;  // overlong
        if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        return 0;
    }
    if (i + len > n) return 0;
    if (s[i + 1] < lo || s[i + 1] > hi) return 0;
    for (size_t k = 2; k < len; ++k)
        if ((s[i + k] & 0xC0) != 0x80) return 0;
    return len;
}

}  // namespace

size_t find_invalid_utf8(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        if (s[i] < 0x80) {
            ++i;
            continue;
        }
        size_t len = utf8_sequence(s, i, n);
        if (len == 0) return i;
        i += len;
    }
    return n;
}

void Reader::fail(std::string description, size_t pos) const {
    if (text_.empty()) throw JsonError(std::move(description), 1, 0);
    if (pos >= text_.size()) pos = text_.size() - 1;
    size_t line = 1, line_start = 0;
    for (size_t i = 0; i < pos; ++i) {
        if (text_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    throw JsonError(std::move(description), line, pos - line_start + 1);
}

void Reader::skip_ws() {
    while (pos_ < text_.size()) {
        char c = text_[pos_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
        ++pos_;
    }
}

void Reader::finish() {
    if (peek() >= 0) fail_here("trailing characters");
}

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ULL;

// The lanes of a word of text that hold no ASCII digit, each flagged by a
// nonzero byte. A digit byte lies in 0x30..0x39: its high nibble is 3, and
// adding 6 keeps it 3. Adding 6 to a byte of 0xFA or more carries into the
// lane above, but only above a lane already flagged, so the lowest flag is
// exact.
[[gnu::always_inline]] inline uint64_t non_digit_lanes(uint64_t v) {
    return ((v & kOnes * 0xF0) ^ kOnes * 0x30) | (((v + kOnes * 0x06) & kOnes * 0xF0) ^ kOnes * 0x30);
}

// The value of a word of eight ASCII digits, in text order. Pairs, then
// quads, then the whole word are combined by multiplication.
[[gnu::always_inline]] inline uint64_t eight_digits_value(uint64_t v) {
    v -= kOnes * '0';
    v = (v * 10 + (v >> 8)) & 0x00FF00FF00FF00FFULL;    // two-digit lanes
    v = (v * 100 + (v >> 16)) & 0x0000FFFF0000FFFFULL;  // four-digit lanes
    return (v * 10000 + (v >> 32)) & 0xFFFFFFFFULL;     // eight digits
}

// The value of the first n (1..8) digits of the word: moved to its top and
// padded with '0' digits below.
[[gnu::always_inline]] inline uint64_t leading_digits_value(uint64_t v, unsigned n) {
    const unsigned shift = 8 * (8 - n);
    return eight_digits_value(shift ? v << shift | (kOnes * '0' & ((uint64_t{1} << shift) - 1)) : v);
}

constexpr uint64_t kPow10[] = {1,
                               10,
                               100,
                               1000,
                               10000,
                               100000,
                               1000000,
                               10000000,
                               100000000,
                               1000000000,
                               10000000000,
                               100000000000,
                               1000000000000,
                               10000000000000,
                               100000000000000,
                               1000000000000000,
                               10000000000000000,
                               100000000000000000,
                               1000000000000000000,
                               10000000000000000000u};

// The digits from p on, appended to `value` (which wraps past 19 digits); p
// moves past them. A word at a time: the digits end at its first lane that
// holds none.
uint64_t take_digits(const char*& p, const char* end, uint64_t value = 0) {
    while (end - p >= 8) {
        uint64_t w;
        std::memcpy(&w, p, 8);
        const uint64_t other = non_digit_lanes(w);
        const unsigned n = other ? static_cast<unsigned>(__builtin_ctzll(other)) / 8 : 8;
        if (n) value = value * kPow10[n] + leading_digits_value(w, n);
        p += n;
        if (n < 8) return value;
    }
    for (; p < end && is_digit(*p); ++p) value = value * 10 + static_cast<uint64_t>(*p - '0');
    return value;
}

// Numbers of up to this many digits convert from their digits alone.
constexpr long kMaxDigits = 19;

// The digits from p on, before `limit`, appended to `value`; returns where
// they end. A first word of eight digits is taken at once, the rest one at a
// time: that loop ends on a predictable branch, so the reader runs ahead to
// the next field before the digits have added up.
[[gnu::always_inline]] inline const char* take_run(const char* p, const char* limit, uint64_t& value) {
    uint64_t v = value;
    if (limit - p >= 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        if (non_digit_lanes(word) == 0) {
            v = v * 100000000 + eight_digits_value(word);
            p += 8;
        }
    }
    for (; p < limit && is_digit(*p); ++p) v = v * 10 + static_cast<uint64_t>(*p - '0');
    value = v;
    return p;
}

}  // namespace

NumberToken Reader::scan_number() {
    NumberToken tok;
    // Raw pointers keep the digit loops free of reloads through char aliasing.
    const char* const base = text_.data();
    const char* const end = base + text_.size();
    const char* p = base + pos_;
    const char* const start = p;
    auto need_digit = [&]() {
        if (p == end) fail("EOF while parsing a value", static_cast<size_t>(p - base));
        if (!is_digit(*p)) fail("invalid number", static_cast<size_t>(p - base));
    };
    // The mantissa wraps past 19 digits; only its value for fewer is used.
    auto take = [&]() {
        const char* const first = p;
        tok.mantissa = take_digits(p, end, tok.mantissa);
        tok.digits += static_cast<int>(p - first);
    };
    if (p < end && *p == '-') {
        tok.negative = true;
        ++p;
    }
    need_digit();
    if (*p == '0') {
        ++p;
        ++tok.digits;
        if (p < end && is_digit(*p)) fail("invalid number", static_cast<size_t>(p - base));
    } else {
        take();
    }
    // Minus zero is no integer: it only exists as a double.
    tok.integral = !(tok.negative && tok.mantissa == 0);
    if (p < end && *p == '.') {
        tok.integral = false;
        ++p;
        need_digit();
        const int before = tok.digits;
        take();
        tok.fraction_digits = tok.digits - before;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        tok.integral = false;
        tok.exponent = true;
        ++p;
        if (p < end && (*p == '+' || *p == '-')) ++p;
        need_digit();
        while (p < end && is_digit(*p)) ++p;
    }
    pos_ = static_cast<size_t>(p - base);
    tok.text = std::string_view(start, static_cast<size_t>(p - start));
    return tok;
}

void Reader::fail_invalid_type(const char* expected) {
    const size_t start = pos_;
    int c = peek();
    std::string what;
    switch (c) {
        case -1: fail_here("EOF while parsing a value");
        case '"': {
            std::string_view s = scan_string();
            what = "string ";
            append_string(what, s);
            break;
        }
        case '[':
        case '{': {
            // Well-formedness (and the nesting limit) first, like for scalars.
            const size_t open = pos_;
            skip_value();
            fail(std::string(c == '[' ? "invalid type: sequence, expected " : "invalid type: map, expected ") +
                     expected,
                 open);
        }
        case 't':
            expect_literal("true");
            what = "boolean `true`";
            break;
        case 'f':
            expect_literal("false");
            what = "boolean `false`";
            break;
        case 'n':
            expect_literal("null");
            what = "null";
            break;
        default: {
            if (c != '-' && !is_digit(c)) fail_here("expected value");
            NumberToken tok = scan_number();
            uint64_t magnitude;
            std::string_view digits = tok.negative ? tok.text.substr(1) : tok.text;
            if (tok.integral && parse_digits_u64(digits, magnitude) &&
                (!tok.negative || magnitude <= uint64_t{1} << 63)) {
                what = "integer `" + std::string(tok.text) + "`";
            } else {
                double d;
                if (!text_to_double(tok.text, d)) fail("number out of range", start);
                what = "floating point `";
                append_double(what, d);
                what += "`";
            }
        }
    }
    fail_after("invalid type: " + what + ", expected " + expected);
}

uint64_t Reader::read_u64() {
    // The usual header number, one to seven digits right at the reader and
    // no fraction or exponent after them, is read from one word. Anything
    // else goes through the full token.
    if (text_.size() - pos_ >= 8) {
        const char* const p = text_.data() + pos_;
        uint64_t w;
        std::memcpy(&w, p, 8);
        const uint64_t other = non_digit_lanes(w);
        const unsigned digits = other ? static_cast<unsigned>(__builtin_ctzll(other)) / 8 : 8;
        const char next = digits < 8 ? p[digits] : '0';
        if (digits - 1 < 7 && (p[0] != '0' || digits == 1) && next != '.' && next != 'e' && next != 'E') {
            pos_ += digits;
            return leading_digits_value(w, digits);
        }
    }
    int c = peek();
    if (c != '-' && !is_digit(c)) fail_invalid_type("u64");
    const size_t start = pos_;
    NumberToken tok = scan_number();
    if (tok.integral && !tok.negative && tok.digits <= 19) return tok.mantissa;
    uint64_t v;
    if (tok.integral && !tok.negative && parse_digits_u64(tok.text, v)) return v;
    if (tok.integral && tok.negative && parse_digits_u64(tok.text.substr(1), v) && v <= uint64_t{1} << 63)
        fail_after("invalid value: integer `" + std::string(tok.text) + "`, expected u64");
    pos_ = start;
    fail_invalid_type("u64");
}

int8_t Reader::read_i8_token() {
    int c = peek();
    if (c != '-' && !is_digit(c)) fail_invalid_type("i8");
    const size_t start = pos_;
    NumberToken tok = scan_number();
    if (tok.integral && tok.digits <= 3) {
        int v = static_cast<int>(tok.mantissa);
        if (tok.negative) v = -v;
        if (v >= -128 && v <= 127) return static_cast<int8_t>(v);
    }
    uint64_t v;
    std::string_view digits = tok.negative ? tok.text.substr(1) : tok.text;
    if (tok.integral && parse_digits_u64(digits, v) && (!tok.negative || v <= uint64_t{1} << 63)) {
        if (!tok.negative && v <= 127) return static_cast<int8_t>(v);
        if (tok.negative && v <= 128) return static_cast<int8_t>(-static_cast<int>(v));
        fail_after("invalid value: integer `" + std::string(tok.text) + "`, expected i8");
    }
    pos_ = start;
    fail_invalid_type("i8");
}

double Reader::read_f64() {
    // A plain decimal of up to 19 digits without sign or leading zero right
    // at the reader (every timestamp) is gathered in one pass and converted
    // from its digits and the length of its fraction. The loops end on
    // predictable branches, so that the next field is reached before the
    // digits have added up; everything else goes through the full token.
    const char* const base = text_.data();
    const char* const end = base + text_.size();
    const char* const p = base + pos_;
    if (p < end && *p >= '1' && *p <= '9') {
        uint64_t digits = 0;
        // One digit more than fits is taken, so that the test below sees it.
        const char* q = take_run(p, end - p > kMaxDigits ? p + kMaxDigits + 1 : end, digits);
        const long whole = q - p;
        long fraction = 0;
        bool plain = q == end || *q != '.';
        if (!plain && end - q >= 2 && is_digit(q[1])) {
            const char* const f = ++q;
            const char* const limit = end - f > kMaxDigits - whole ? f + (kMaxDigits + 1 - whole) : end;
            for (; q < limit && is_digit(*q); ++q) digits = digits * 10 + static_cast<uint64_t>(*q - '0');
            fraction = q - f;
            plain = true;
        }
        double v;
        if (plain && whole + fraction <= kMaxDigits && (q == end || (!is_digit(*q) && (*q | 0x20) != 'e')) &&
            quick_decimal_to_double({digits, -fraction, false, false}, v)) {
            pos_ = static_cast<size_t>(q - base);
            return v;
        }
    }
    return read_f64_in_full();
}

// Anything else (whitespace first, a sign, an exponent, a malformed number,
// more than 19 digits, the rare figures that need more care) goes through
// the full token from the same place, which reports errors where they stand.
double Reader::read_f64_in_full() {
    int c = peek();
    if (c != '-' && !is_digit(c)) fail_invalid_type("f64");
    const size_t at = pos_;
    NumberToken tok = scan_number();
    double v;
    if (!text_to_double(tok.text, v)) fail("number out of range", at);
    return v;
}

bool Reader::read_digit_string(uint64_t& value) {
    const char* const base = text_.data();
    const char* const p = base + pos_;
    // Room for the quotes and one digit more than fits, so that no check of
    // the end is needed on the way.
    if (text_.size() - pos_ < kMaxDigits + 3 || *p != '"') return false;
    uint64_t v = 0;
    const char* const q = take_run(p + 1, p + kMaxDigits + 2, v);
    const long digits = q - (p + 1);
    if (digits == 0 || digits > kMaxDigits || *q != '"') return false;
    pos_ = static_cast<size_t>(q + 1 - base);
    value = v;
    return true;
}

std::string_view Reader::scan_string() {
    ++pos_;  // opening quote
    const size_t start = pos_;
    const size_t n = text_.size();
    size_t i = find_string_stop(text_.data(), pos_, n);
    if (i < n && text_[i] == '"') {
        pos_ = i + 1;
        return text_.substr(start, i - start);
    }
    // Escapes, non-ASCII text or an error. The text is copied only once an
    // escape makes it differ from the input.
    bool copied = false;
    pos_ = i;
    for (;;) {
        if (pos_ >= n) fail("EOF while parsing a string", pos_);
        unsigned char c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"') {
            ++pos_;
            return copied ? std::string_view(scratch_) : text_.substr(start, pos_ - 1 - start);
        }
        size_t from = pos_;
        if (c >= 0x80) {
            size_t len = utf8_sequence(reinterpret_cast<const unsigned char*>(text_.data()), pos_, n);
            if (len == 0) fail("invalid UTF-8", pos_);
            pos_ += len;
        } else if (c == '\\') {
            if (!copied) {
                scratch_.assign(text_.data() + start, pos_ - start);
                copied = true;
            }
            ++pos_;
            decode_escape(scratch_);
            from = pos_;
        } else {
            fail("control character (\\u0000-\\u001F) found while parsing a string", pos_);
        }
        pos_ = find_string_stop(text_.data(), pos_, n);
        if (copied) scratch_.append(text_.data() + from, pos_ - from);
    }
}

// scan_string without keeping the text: the same checks at the same places,
// except that a \u escape needs only its four hex digits.
void Reader::skip_string() {
    ++pos_;  // opening quote
    const size_t n = text_.size();
    for (;;) {
        pos_ = find_string_stop(text_.data(), pos_, n);
        if (pos_ >= n) fail("EOF while parsing a string", pos_);
        const unsigned char c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"') {
            ++pos_;
            return;
        }
        if (c >= 0x80) {
            size_t len = utf8_sequence(reinterpret_cast<const unsigned char*>(text_.data()), pos_, n);
            if (len == 0) fail("invalid UTF-8", pos_);
            pos_ += len;
        } else if (c == '\\') {
            if (++pos_ >= n) fail("EOF while parsing a string", pos_);
            switch (text_[pos_++]) {
                case '"':
                case '\\':
                case '/':
                case 'b':
                case 'f':
                case 'n':
                case 'r':
                case 't': break;
                case 'u': read_hex4(); break;
                default: fail("invalid escape", pos_ - 1);
            }
        } else {
            fail("control character (\\u0000-\\u001F) found while parsing a string", pos_);
        }
    }
}

unsigned Reader::read_hex4() {
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
        if (pos_ >= text_.size()) fail("EOF while parsing a string", pos_);
        char c = text_[pos_];
        unsigned d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else fail("invalid escape", pos_);
        v = v * 16 + d;
        ++pos_;
    }
    return v;
}

void Reader::decode_escape(std::string& out) {
    if (pos_ >= text_.size()) fail("EOF while parsing a string", pos_);
    char c = text_[pos_++];
    switch (c) {
        case '"': out.push_back('"'); return;
        case '\\': out.push_back('\\'); return;
        case '/': out.push_back('/'); return;
        case 'b': out.push_back('\b'); return;
        case 'f': out.push_back('\f'); return;
        case 'n': out.push_back('\n'); return;
        case 'r': out.push_back('\r'); return;
        case 't': out.push_back('\t'); return;
        case 'u': break;
        default: fail("invalid escape", pos_ - 1);
    }
    unsigned cp = read_hex4();
    if (cp >= 0xDC00 && cp <= 0xDFFF) fail("invalid unicode code point", pos_ - 1);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
            fail("lone leading surrogate in hex escape", pos_ - 1);
        pos_ += 2;
        unsigned low = read_hex4();
        if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape", pos_ - 1);
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool Reader::scan_short_string(std::string_view& out) {
#if defined(__SSE2__)
    // The header's strings are a few plain ASCII bytes: one 16-byte look
    // finds their end without the word loop and its length-dependent exit.
    // Anything else is left to scan_string, from the same place.
    if (text_.size() - pos_ < 17 || text_[pos_] != '"') return false;
    const char* const p = text_.data() + pos_ + 1;
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed bytes: controls and every non-ASCII byte lie below 0x20.
    const __m128i stop =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                     _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
    const unsigned end =
        static_cast<unsigned>(__builtin_ctz(static_cast<unsigned>(_mm_movemask_epi8(stop)) | 0x10000u));
    if (end == 16 || p[end] != '"') return false;
    out = std::string_view(p, end);
    pos_ += end + 2;
    return true;
#else
    (void)out;
    return false;
#endif
}

std::string_view Reader::read_string_view(const char* expected) {
    std::string_view s;
    if (scan_short_string(s)) return s;
    if (peek() != '"') fail_invalid_type(expected);
    return scan_string();
}

void Reader::expect_literal(std::string_view word) {
    for (char w : word) {
        if (pos_ >= text_.size()) fail("EOF while parsing a value", pos_);
        if (text_[pos_] != w) fail("expected ident", pos_);
        ++pos_;
    }
}

void Reader::fail_too_deep() const { fail("recursion limit exceeded", pos_); }

void Reader::begin_object(const char* expected) {
    if (peek() != '{') fail_invalid_type(expected);
    enter_container();
}

bool Reader::next_element_at() {
    int c = peek();
    if (c == ']') {
        ++pos_;
        --depth_;
        return false;
    }
    if (first_[depth_]) {
        first_[depth_] = false;
        if (c < 0) fail_here("EOF while parsing a list");
        return true;
    }
    if (c == ',') {
        ++pos_;
        c = peek();
        if (c == ']') fail_here("trailing comma");
        if (c < 0) fail_here("EOF while parsing a value");
        return true;
    }
    if (c < 0) fail_here("EOF while parsing a list");
    fail_here("expected `,` or `]`");
}

bool Reader::next_key(std::string_view& key, std::string_view likely) { return next_key_at<false>(key, likely); }

// A key of a skipped object is only scanned; `key` is then left alone.
template <bool Skipped>
bool Reader::next_key_at(std::string_view& key, std::string_view likely) {
    int c = peek();
    if (c == '}') {
        ++pos_;
        --depth_;
        return false;
    }
    if (first_[depth_]) {
        first_[depth_] = false;
    } else if (c == ',') {
        ++pos_;
        c = peek();
        if (c == '}') fail_here("trailing comma");
    } else {
        if (c < 0) fail_here("EOF while parsing an object");
        fail_here("expected `,` or `}`");
    }
    if (c < 0) fail_here("EOF while parsing an object");
    if (c != '"') fail_here("key must be a string");
    const size_t len = likely.size();
    if constexpr (Skipped) {
        skip_string();
    } else if (len && pos_ + len + 1 < text_.size() && text_[pos_ + len + 1] == '"' &&
               detail::equal_short(text_.data() + pos_ + 1, likely.data(), len)) {
        key = likely;
        pos_ += len + 2;
    } else {
        key = scan_string();
    }
    c = peek();
    if (c < 0) fail_here("EOF while parsing an object");
    if (c != ':') fail_here("expected `:`");
    ++pos_;
    return true;
}

void Reader::fail_trailing_elements() { fail_here("trailing characters"); }

void Reader::skip_value() { skip_value_at(); }

void Reader::skip_value_at() {
    int c = peek();
    switch (c) {
        case -1: fail_here("EOF while parsing a value");
        case '"': skip_string(); return;
        case '[':
            enter_container();
            while (next_element()) skip_value_at();
            return;
        case '{': {
            enter_container();
            std::string_view key;
            while (next_key_at<true>(key, {})) skip_value_at();
            return;
        }
        case 't': expect_literal("true"); return;
        case 'f': expect_literal("false"); return;
        case 'n': expect_literal("null"); return;
        default:
            if (c == '-' || is_digit(c)) {
                scan_number();
                return;
            }
            fail_here("expected value");
    }
}

}  // namespace funnels::json
