#include "json_writer.h"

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

}  // namespace

void append_string(std::string& out, std::string_view text) {
    out.push_back('"');
    size_t run = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        char e = kEscape[static_cast<unsigned char>(text[i])];
        if (e == 0) continue;
        out.append(text.data() + run, i - run);
        run = i + 1;
        out.push_back('\\');
        out.push_back(e);
        if (e == 'u') {
            static constexpr char hex[] = "0123456789abcdef";
            unsigned char c = static_cast<unsigned char>(text[i]);
            out.append("00");
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    out.append(text.data() + run, text.size() - run);
    out.push_back('"');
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
void append_u64(std::string& out, uint64_t value) {
    char buf[20];
    char* const end = buf + sizeof buf;
    char* p = end;
    while (value >= 100) {
        const size_t pair = static_cast<size_t>(value % 100) * 2;
        value /= 100;
        p -= 2;
        std::memcpy(p, &kDigitPairs[pair], 2);
    }
    if (value >= 10) {
        p -= 2;
        std::memcpy(p, &kDigitPairs[static_cast<size_t>(value) * 2], 2);
    } else {
        *--p = static_cast<char>('0' + value);
    }
    out.append(p, static_cast<size_t>(end - p));
}

void append_i64(std::string& out, int64_t value) {
    if (value < 0) {
        out.push_back('-');
        append_u64(out, uint64_t{0} - static_cast<uint64_t>(value));
        return;
    }
    append_u64(out, static_cast<uint64_t>(value));
}

void append_double(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out.append("null");
        return;
    }
    char buf[40];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
    if (!std::memchr(buf, '.', r.ptr - buf) && !std::memchr(buf, 'e', r.ptr - buf)) out.append(".0");
}

}  // namespace funnels::json
