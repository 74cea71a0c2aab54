// Breakdown property values and event UUIDs, shared by both modes.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace funnels {

namespace json {
class Reader;
}

// One breakdown value: a string, an array of strings or an unsigned 32-bit
// integer, tried by the JSON reader in that order. Each shape keeps its own
// storage: records are reused from line to line, and a reused value that
// changes shape keeps the buffers of the others instead of freeing them.
// Each value also carries a key, a digest of its shape and content: equal
// values have equal keys, so most unequal ones differ at one integer compare.
class PropVal {
  public:
    enum class Kind : uint8_t { Text, List, Number };

    PropVal() : key_(text_key({}, kTextSeed)) {}
    PropVal(std::string text) : text_(std::move(text)) { key_ = text_key(text_, kTextSeed); }
    PropVal(std::vector<std::string> list) : list_(std::move(list)) { seal_list(); }
    PropVal(uint32_t number) { set_number(number); }
    PropVal(const PropVal& other) { *this = other; }
    PropVal(PropVal&&) noexcept = default;
    PropVal& operator=(PropVal&&) noexcept = default;
    // Copies only the shape in use.
    PropVal& operator=(const PropVal& other) {
        kind_ = other.kind_;
        key_ = other.key_;
        switch (kind_) {
            case Kind::Text: text_.assign(other.text_); break;
            case Kind::List: list_.assign(other.list_.begin(), other.list_.end()); break;
            case Kind::Number: number_ = other.number_; break;
        }
        return *this;
    }

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    const std::vector<std::string>& list() const { return list_; }
    uint32_t number() const { return number_; }
    uint64_t key() const { return key_; }

    void set_text(std::string_view text) {
        kind_ = Kind::Text;
        text_.assign(text.data(), text.size());
        key_ = text_key(text, kTextSeed);
    }
    // The list to fill, switched to; its old entries are still there. Call
    // seal_list once it is filled.
    std::vector<std::string>& set_list() {
        kind_ = Kind::List;
        return list_;
    }
    void seal_list() {
        kind_ = Kind::List;
        uint64_t key = mix(kListSeed ^ list_.size());
        for (const std::string& s : list_) key = mix(key ^ text_key(s, kTextSeed));
        key_ = key;
    }
    void set_number(uint32_t number) {
        kind_ = Kind::Number;
        number_ = number;
        key_ = mix(kNumberSeed ^ number);
    }

    bool operator==(const PropVal& other) const {
        if (key_ != other.key_ || kind_ != other.kind_) return false;
        switch (kind_) {
            case Kind::Text: return text_ == other.text_;
            case Kind::List: return list_ == other.list_;
            case Kind::Number: return number_ == other.number_;
        }
        return false;
    }

  private:
    static constexpr uint64_t kTextSeed = 0x243f6a8885a308d3ULL, kListSeed = 0x13198a2e03707344ULL,
                              kNumberSeed = 0xa4093822299f31d0ULL;

    static uint64_t mix(uint64_t h) {
        h ^= h >> 33;
        h *= 0xff51afd7ed558ccdULL;
        h ^= h >> 33;
        return h;
    }
    // Eight bytes at a time; the last word overlaps the one before it.
    static uint64_t text_key(std::string_view s, uint64_t seed) {
        uint64_t h = mix(seed ^ s.size());
        if (s.size() < 8) {
            uint64_t w = 0;
            for (size_t i = 0; i < s.size(); ++i) w |= uint64_t{static_cast<unsigned char>(s[i])} << (8 * i);
            return mix(h ^ w);
        }
        uint64_t w;
        for (size_t i = 0; i + 8 < s.size(); i += 8) {
            std::memcpy(&w, s.data() + i, 8);
            h = mix(h ^ w);
        }
        std::memcpy(&w, s.data() + s.size() - 8, 8);
        return mix(h ^ w);
    }

    Kind kind_ = Kind::Text;
    uint64_t key_ = 0;
    std::string text_;
    std::vector<std::string> list_;
    uint32_t number_ = 0;
};

// A 16-byte event id, kept in the order the text gives its hex digits.
struct Uuid {
    std::array<uint8_t, 16> bytes{};

    // Two words rather than a library call: ids are compared in the funnels' inner loops.
    bool operator==(const Uuid& other) const {
        uint64_t a[2], b[2];
        std::memcpy(a, bytes.data(), 16);
        std::memcpy(b, other.bytes.data(), 16);
        return ((a[0] ^ b[0]) | (a[1] ^ b[1])) == 0;
    }
};

// Reads the value at the reader by its shape (string, array of strings,
// integer 0..4294967295) into `out`, reusing its storage.
void read_prop_val(json::Reader& reader, PropVal& out);
// The same checks and failures without keeping the value: `out` becomes the
// empty text. For the breakdowns of events when no funnel reads them.
void check_prop_val(json::Reader& reader, PropVal& out);
void read_prop_vals(json::Reader& reader, std::vector<PropVal>& out);
void append_prop_val(std::string& out, const PropVal& value);
// Room that put_prop_val may need for `value`; it writes at `p` and returns the end.
size_t max_prop_val_text(const PropVal& value);
char* put_prop_val(char* p, const PropVal& value);

// Accepts 32 hex digits, the hyphenated 8-4-4-4-12 form, that form in braces
// or after "urn:uuid:"; either letter case. On failure `error` gets the reason.
bool parse_uuid(std::string_view text, Uuid& out, std::string& error);
namespace detail {
// The same a character at a time: what parse_uuid falls back to for the
// reason of a failure, and what its vectors are held against.
bool parse_uuid_scalar(std::string_view text, Uuid& out, std::string& error);
}  // namespace detail
void read_uuid(json::Reader& reader, Uuid& out);
// As a JSON string: the lowercase hyphenated form, 36 characters, in quotes.
void append_uuid(std::string& out, const Uuid& uuid);
// The same 38 characters written at `p`; returns the end.
char* put_uuid(char* p, const Uuid& uuid);
// A JSON array of such strings, 2 + 39 bytes per id at most, written at `p`.
char* put_uuid_list(char* p, std::span<const Uuid> uuids);

}  // namespace funnels
