#include "prop_val.h"

#include <array>
#include <bit>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "json_reader.h"
#include "json_writer.h"

namespace funnels {

namespace {

constexpr char kNoVariant[] = "data did not match any variant of untagged enum PropVal";

// Returns -1 for a non-digit. parse_uuid screens its whole input with this once, so its later
// conversions can use the result unchecked.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Judges by the lead byte alone and checks no continuation bytes, so the result can exceed what is
// left of the text; the caller must cap it.
size_t utf8_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    return 2;
}

// Reads the value into `out`, or with Keep false only checks it, failing
// alike.
template <bool Keep>
void read_or_check_prop_val(json::Reader& reader, PropVal& out) {
    int c = reader.peek();
    if (c == '"') {
        const std::string_view s = reader.scan_string();
        if constexpr (Keep) out.set_text(s);
        return;
    }
    if (c == '[') {
        std::vector<std::string>* list = nullptr;
        if constexpr (Keep) list = &out.set_list();
        reader.enter_container();
        size_t n = 0;
        bool all_strings = true;
        while (reader.next_element()) {
            if (all_strings && reader.peek() == '"') {
                const std::string_view s = reader.scan_string();
                if constexpr (Keep) {
                    if (n < list->size()) (*list)[n].assign(s.data(), s.size());
                    else list->emplace_back(s);
                }
                ++n;
            } else {
                // The rest must still be well-formed before the shape fails.
                all_strings = false;
                reader.skip_value();
            }
        }
        if (!all_strings) reader.fail_after(kNoVariant);
        if constexpr (Keep) {
            list->resize(n);
            out.seal_list();
        }
        return;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
        json::NumberToken tok = reader.scan_number();
        const bool fits =
            tok.integral && !tok.negative && tok.digits <= 10 && tok.mantissa <= std::numeric_limits<uint32_t>::max();
        if (!fits) reader.fail_after(kNoVariant);
        if constexpr (Keep) out.set_number(static_cast<uint32_t>(tok.mantissa));
        return;
    }
    reader.skip_value();
    reader.fail_after(kNoVariant);
}

}  // namespace

void read_prop_val(json::Reader& reader, PropVal& out) { read_or_check_prop_val<true>(reader, out); }

void check_prop_val(json::Reader& reader, PropVal& out) {
    read_or_check_prop_val<false>(reader, out);
    out.set_text({});
}

void read_prop_vals(json::Reader& reader, std::vector<PropVal>& out) {
    reader.begin_array("a sequence");
    size_t n = 0;
    while (reader.next_element()) {
        // Grows only when the existing elements run out; earlier ones are overwritten with their
        // buffers intact. A shorter list destroys the surplus in the final resize, storage
        // included.
        if (n == out.size()) out.emplace_back();
        read_prop_val(reader, out[n++]);
    }
    out.resize(n);
}

// An upper bound, not the exact length. It must stay in step with put_prop_val, which relies on it
// for room.
size_t max_prop_val_text(const PropVal& value) {
    switch (value.kind()) {
        case PropVal::Kind::Text: return json::max_string_text(value.text().size());
        case PropVal::Kind::List: {
            // Two for the brackets, then one comma per entry. That is one more than a non-empty
            // list needs, and exact for an empty one, written as [].
            size_t n = 2;
            for (const auto& s : value.list()) n += 1 + json::max_string_text(s.size());
            return n;
        }
        case PropVal::Kind::Number: break;
    }
    return json::kMaxIntegerText;
}

// Needs max_prop_val_text(value) bytes at p. It adds no terminator; the returned end is the only
// record of the length.
char* put_prop_val(char* p, const PropVal& value) {
    switch (value.kind()) {
        case PropVal::Kind::Text: return json::put_string(p, value.text());
        case PropVal::Kind::List: {
            *p++ = '[';
            bool first = true;
            for (const auto& s : value.list()) {
                if (!first) *p++ = ',';
                first = false;
                p = json::put_string(p, s);
            }
            *p++ = ']';
            return p;
        }
        case PropVal::Kind::Number: break;
    }
    return json::put_u64(p, value.number());
}

void append_prop_val(std::string& out, const PropVal& value) {
    const size_t at = out.size();
    // Grows to the bound first, then cuts back to the end actually written. data() is taken after
    // this resize because growing may move the buffer.
    out.resize(at + max_prop_val_text(value));
    out.resize(static_cast<size_t>(put_prop_val(out.data() + at, value) - out.data()));
}

namespace detail {

bool parse_uuid_scalar(std::string_view text, Uuid& out, std::string& error) {
    size_t offset = 0;
    std::string_view body = text;
    if (text.size() == 45 && text.substr(0, 9) == "urn:uuid:") {
        offset = 9;
        body = text.substr(9);
    } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
        offset = 1;
        body = text.substr(1, 36);
    }

    bool hyphens = false;
    for (size_t i = 0; i < body.size(); ++i) {
        char c = body[i];
        if (c == '-') {
            hyphens = true;
        } else if (hex_value(c) < 0) {
            size_t len = std::min(utf8_length(static_cast<unsigned char>(c)), body.size() - i);
            error = "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `" +
                    std::string(body.substr(i, len)) + "` at " + std::to_string(offset + i + 1);
            return false;
        }
    }
    if (!hyphens) {
        if (body.size() != 32) {
            error = "invalid length: expected length 32 for simple format, found " + std::to_string(body.size());
            return false;
        }
        for (size_t i = 0; i < 16; ++i)
            out.bytes[i] = static_cast<uint8_t>(hex_value(body[2 * i]) * 16 + hex_value(body[2 * i + 1]));
        return true;
    }

    static constexpr size_t kGroupLengths[5] = {8, 4, 4, 4, 12};
    size_t groups = 1;
    for (char c : body) groups += c == '-';
    if (groups != 5) {
        error = "invalid group count: expected 5, found " + std::to_string(groups);
        return false;
    }
    size_t start = 0, b = 0;
    std::string digits;
    for (size_t g = 0; g < 5; ++g) {
        size_t end = body.find('-', start);
        if (end == std::string_view::npos) end = body.size();
        if (end - start != kGroupLengths[g]) {
            error = "invalid group length in group " + std::to_string(g + 1) + ": expected " +
                    std::to_string(kGroupLengths[g]) + ", found " + std::to_string(end - start);
            return false;
        }
        digits.append(body.substr(start, end - start));
        start = end + 1;
    }
    for (; b < 16; ++b)
        out.bytes[b] = static_cast<uint8_t>(hex_value(digits[2 * b]) * 16 + hex_value(digits[2 * b + 1]));
    return true;
}

}  // namespace detail

namespace {

#if defined(__SSE2__)
__m128i load16(const char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// 32 hex digits (either case), in text order in two vectors, into the 16
// bytes they spell; false when any of them is no hex digit. A lane is a
// digit when it lies in '0'..'9' and a letter when, with the case bit set,
// it lies in 'a'..'f' (signed compares: no byte from 0x80 up is either).
// Its value is its low nibble, plus 9 for a letter; neighbouring lanes then
// join into one byte.
bool decode_hex32(__m128i first, __m128i second, Uuid& out) {
    auto nibbles = [](__m128i v, int& valid) {
        const __m128i lower = _mm_or_si128(v, _mm_set1_epi8(0x20));
        const __m128i digit =
            _mm_and_si128(_mm_cmpgt_epi8(v, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(v, _mm_set1_epi8('9' + 1)));
        const __m128i letter =
            _mm_and_si128(_mm_cmpgt_epi8(lower, _mm_set1_epi8('a' - 1)), _mm_cmplt_epi8(lower, _mm_set1_epi8('f' + 1)));
        valid &= _mm_movemask_epi8(_mm_or_si128(digit, letter));
        const __m128i n = _mm_add_epi8(_mm_and_si128(v, _mm_set1_epi8(0x0F)), _mm_and_si128(letter, _mm_set1_epi8(9)));
        // In each 16-bit lane the first digit is the low byte: it becomes the high nibble.
        return _mm_and_si128(_mm_or_si128(_mm_slli_epi16(n, 4), _mm_srli_epi16(n, 8)), _mm_set1_epi16(0x00FF));
    };
    int valid = 0xFFFF;
    const __m128i a = nibbles(first, valid), b = nibbles(second, valid);
    if (valid != 0xFFFF) return false;
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.bytes.data()), _mm_packus_epi16(a, b));
    return true;
}

struct alignas(16) Lanes {
    uint8_t bytes[16];
};
constexpr Lanes lanes(int from, int to) {
    Lanes m{};
    for (int i = from; i < to; ++i) m.bytes[i] = 0xFF;
    return m;
}
constexpr Lanes kLanes0To8 = lanes(0, 8), kLanes8To12 = lanes(8, 12), kLanes12To16 = lanes(12, 16),
                kLanes0To4 = lanes(0, 4), kLanes4To16 = lanes(4, 16);

__m128i from_lanes(const char* p, const Lanes& m) {
    return _mm_and_si128(load16(p), _mm_load_si128(reinterpret_cast<const __m128i*>(m.bytes)));
}

// The 36-character 8-4-4-4-12 form at p: its digits gathered into two
// vectors from loads shifted past each hyphen.
bool parse_uuid_hyphenated(const char* p, Uuid& out) {
    if (p[8] != '-' || p[13] != '-' || p[18] != '-' || p[23] != '-') return false;
    const __m128i first = _mm_or_si128(_mm_or_si128(from_lanes(p, kLanes0To8), from_lanes(p + 1, kLanes8To12)),
                                       from_lanes(p + 2, kLanes12To16));
    const __m128i second = _mm_or_si128(from_lanes(p + 19, kLanes0To4), from_lanes(p + 20, kLanes4To16));
    return decode_hex32(first, second, out);
}

// The accepted forms by their length and frame, decoded at once; false for
// anything else, which the scalar path then reads or describes.
bool parse_uuid_forms(std::string_view text, Uuid& out) {
    const char* const p = text.data();
    switch (text.size()) {
        case 32: return decode_hex32(load16(p), load16(p + 16), out);
        case 36: return parse_uuid_hyphenated(p, out);
        case 38: return p[0] == '{' && p[37] == '}' && parse_uuid_hyphenated(p + 1, out);
        case 45: return text.substr(0, 9) == "urn:uuid:" && parse_uuid_hyphenated(p + 9, out);
        default: return false;
    }
}
#else
bool parse_uuid_hyphenated(const char*, Uuid&) { return false; }
bool parse_uuid_forms(std::string_view, Uuid&) { return false; }
#endif

}  // namespace

bool parse_uuid(std::string_view text, Uuid& out, std::string& error) {
    return parse_uuid_forms(text, out) || detail::parse_uuid_scalar(text, out, error);
}

void read_uuid(json::Reader& reader, Uuid& out) {
    // Nearly every id is the plain hyphenated form: 36 bytes between quotes
    // that cannot hold an escape, so they need no string scan.
    if (reader.peek() == '"') {
        std::string_view rest = reader.rest();
        // Index 0 is the opening quote and 37 the closing one. A backslash is neither a hex digit
        // nor a hyphen, so an escaped id fails here and is read again below from the same place,
        // since nothing has been skipped yet.
        if (rest.size() > 37 && rest[37] == '"' && parse_uuid_hyphenated(rest.data() + 1, out)) {
            reader.skip(38);
            return;
        }
    }
    std::string_view text = reader.read_string_view("a UUID string");
    std::string error;
    if (!parse_uuid(text, out, error)) reader.fail_after("UUID parsing failed: " + error);
}

namespace {

// Writes the 36 characters at p.
#if defined(__SSE2__)
// All 32 digits at once: the high and low nibbles of each byte are spread to
// neighbouring lanes, and lanes above 9 get the distance from '9' to 'a'.
void format_uuid(char* p, const Uuid& uuid) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(uuid.bytes.data()));
    const __m128i low_nibbles = _mm_set1_epi8(0x0F);
    // The shift works on 16-bit lanes and drags bits in from the neighbouring byte; the mask
    // removes them.
    const __m128i hi = _mm_and_si128(_mm_srli_epi16(bytes, 4), low_nibbles);
    const __m128i lo = _mm_and_si128(bytes, low_nibbles);
    auto to_hex = [](__m128i n) {
        const __m128i letters = _mm_and_si128(_mm_cmpgt_epi8(n, _mm_set1_epi8(9)), _mm_set1_epi8('a' - '0' - 10));
        return _mm_add_epi8(_mm_add_epi8(n, _mm_set1_epi8('0')), letters);
    };
    char digits[32];
    // Interleaving puts each byte's high nibble before its low one, as text order needs. The low
    // half covers bytes 0 to 7, the high half bytes 8 to 15.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(digits), to_hex(_mm_unpacklo_epi8(hi, lo)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(digits + 16), to_hex(_mm_unpackhi_epi8(hi, lo)));
    std::memcpy(p, digits, 8);
    p[8] = '-';
    std::memcpy(p + 9, digits + 8, 4);
    p[13] = '-';
    std::memcpy(p + 14, digits + 12, 4);
    p[18] = '-';
    std::memcpy(p + 19, digits + 16, 4);
    p[23] = '-';
    std::memcpy(p + 24, digits + 20, 12);
}
#else
// Eight lowercase hex digits for four bytes (in memory order), as a word
// whose bytes are the characters in text order: each nibble gets a byte
// lane, then '0' is added, and 39 more for the lanes holding 10..15.
[[gnu::always_inline]] inline uint64_t hex_word(const uint8_t* bytes) {
    constexpr uint64_t ones = 0x0101010101010101ULL;
    uint32_t w;
    std::memcpy(&w, bytes, 4);
    uint64_t v = w;
    v = (v | v << 16) & 0x0000FFFF0000FFFFULL;
    v = (v | v << 8) & 0x00FF00FF00FF00FFULL;  // byte i in lane 2i
    const uint64_t n = ((v >> 4) & ones * 0x0F & 0x00FF00FF00FF00FFULL) | ((v & ones * 0x0F) << 8);
    // Adding 6 carries into bit 4 only from 10 upwards: 9 + 6 = 15 gives 0, 10 + 6 = 16 gives 1.
    // For 15 the sum below is 15 + 48 + 39 = 102, which is 'f'.
    const uint64_t letters = ((n + ones * 6) >> 4) & ones;
    return n + ones * '0' + letters * ('a' - '0' - 10);
}

void format_uuid(char* p, const Uuid& uuid) {
    // The words do not line up with the groups: b holds the second and third, c the fourth and the
    // first four digits of the last, d the remaining eight.
    const uint64_t a = hex_word(&uuid.bytes[0]), b = hex_word(&uuid.bytes[4]), c = hex_word(&uuid.bytes[8]),
                   d = hex_word(&uuid.bytes[12]);
    std::memcpy(p, &a, 8);
    p[8] = '-';
    std::memcpy(p + 9, &b, 4);
    p[13] = '-';
    std::memcpy(p + 14, reinterpret_cast<const char*>(&b) + 4, 4);
    p[18] = '-';
    std::memcpy(p + 19, &c, 4);
    p[23] = '-';
    std::memcpy(p + 24, reinterpret_cast<const char*>(&c) + 4, 4);
    std::memcpy(p + 28, &d, 8);
}
#endif

}  // namespace

void append_uuid(std::string& out, const Uuid& uuid) {
    char buf[38];
    buf[0] = buf[37] = '"';
    format_uuid(buf + 1, uuid);
    out.append(buf, sizeof buf);
}

// Needs 38 bytes at p and writes no terminator.
char* put_uuid(char* p, const Uuid& uuid) {
    p[0] = p[37] = '"';
    format_uuid(p + 1, uuid);
    return p + 38;
}

char* put_uuid_list(char* p, std::span<const Uuid> uuids) {
    return json::put_array(p, uuids, [](char* q, const Uuid& u) { return put_uuid(q, u); });
}

}  // namespace funnels
