// A schema-directed JSON reader for one request line.
//
// Design: the caller knows which value it expects next and asks for exactly
// that (an unsigned integer, a string, the next object key, ...). The reader
// walks the text once, never builds a tree, and allocates only when a decoded
// string has to be stored. General libraries either accept too much (duplicate
// keys, numbers of the wrong kind, lax trailing text), report no usable line
// and column, or build a document first; all of that matters here, because the
// answer to a malformed request is a precise diagnostic and throughput is
// bounded by this reader.
//
// Errors are thrown as JsonError carrying a description and the 1-based line
// and column of the byte where the problem was seen (column 0 for an empty
// text). Nesting of arrays and objects is limited to 128 levels, also inside
// skipped values, so no input can exhaust the stack. Bytes that are not
// UTF-8 fail where they stand: inside strings they are checked, and outside
// them the grammar admits only ASCII.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

namespace funnels::json {

namespace detail {

// Keys are short: word compares, overlapping at the end, beat a library call.
inline bool equal_short(const char* a, const char* b, size_t n) {
    if (n >= 8) {
        uint64_t x, y;
        for (size_t i = 0; i + 8 < n; i += 8) {
            std::memcpy(&x, a + i, 8);
            std::memcpy(&y, b + i, 8);
            if (x != y) return false;
        }
        std::memcpy(&x, a + n - 8, 8);
        std::memcpy(&y, b + n - 8, 8);
        return x == y;
    }
    if (n >= 4) {
        uint32_t x1, y1, x2, y2;
        std::memcpy(&x1, a, 4);
        std::memcpy(&y1, b, 4);
        std::memcpy(&x2, a + n - 4, 4);
        std::memcpy(&y2, b + n - 4, 4);
        return x1 == y1 && x2 == y2;
    }
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

}  // namespace detail

class JsonError : public std::runtime_error {
  public:
    JsonError(std::string description, size_t line, size_t column);

    const std::string& description() const { return description_; }
    size_t line() const { return line_; }
    size_t column() const { return column_; }

  private:
    std::string description_;
    size_t line_;
    size_t column_;
};

// Returns the offset of the first byte that does not belong to a well-formed
// UTF-8 sequence, or text.size() when the whole text is valid.
size_t find_invalid_utf8(std::string_view text);

// A number token as written: text plus what its shape allows.
struct NumberToken {
    std::string_view text;
    bool negative = false;
    bool integral = false;  // no fraction, no exponent
    bool exponent = false;
    // The digits before the exponent as one number (wraps past 19 digits),
    // how many there are and how many follow the decimal point.
    uint64_t mantissa = 0;
    int digits = 0;
    int fraction_digits = 0;
};

class Reader {
  public:
    static constexpr int kMaxDepth = 128;

    // first_ is left unset: each entry is written when its container opens,
    // before it is read, and clearing all of it would cost every line.
    explicit Reader(std::string_view text) : text_(text) {}

    // Next non-whitespace byte without consuming it, -1 at the end.
    int peek() {
        if (pos_ < text_.size() && static_cast<unsigned char>(text_[pos_]) > ' ')
            return static_cast<unsigned char>(text_[pos_]);
        skip_ws();
        return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
    }
    size_t position() const { return pos_; }
    // The unread text, for readers of fixed-size tokens; skip() consumes it.
    std::string_view rest() const { return text_.substr(pos_); }
    void skip(size_t bytes) { pos_ += bytes; }

    // After the top-level value: only whitespace may follow.
    void finish();

    // Typed scalars. `expected` names the wanted value in type errors.
    uint64_t read_u64();
    int8_t read_i8() {
        // A single digit, the usual step number, needs no token.
        if (text_.size() - pos_ >= 2) {
            const unsigned d = static_cast<unsigned char>(text_[pos_]) - unsigned{'0'};
            const char next = text_[pos_ + 1];
            if (d < 10 && (next == ',' || next == ']')) {
                ++pos_;
                return static_cast<int8_t>(d);
            }
        }
        return read_i8_token();
    }
    double read_f64();
    // A string of one to 19 decimal digits right at the reader (no sign, no
    // escape), as its value; false, consuming nothing, for any other text.
    bool read_digit_string(uint64_t& value);
    // A string's text: a view into the input when it holds no escape, or
    // into an internal buffer that the next string read overwrites.
    std::string_view read_string_view(const char* expected = "a string");

    // Scans any value for well-formedness and discards it. Its text is not
    // used, so an escape of a lone surrogate, well-formed JSON that names no
    // character, is accepted there.
    void skip_value();

    // Arrays: begin_array fails with a type error naming `expected` unless
    // the next value is an array. next_element returns false at ']' and
    // otherwise leaves the reader at the element.
    void begin_array(const char* expected) {
        if (peek() != '[') fail_invalid_type(expected);
        enter_container();
    }
    bool next_element() {
        // The usual cases inline: an element, a comma and an element, or the
        // end, right at the reader; anything else takes the full rules.
        if (pos_ < text_.size()) {
            const unsigned char c = static_cast<unsigned char>(text_[pos_]);
            if (c == ']') {
                ++pos_;
                --depth_;
                return false;
            }
            if (first_[depth_]) {
                if (c > ' ') {
                    first_[depth_] = false;
                    return true;
                }
            } else if (c == ',' && pos_ + 1 < text_.size()) {
                const unsigned char d = static_cast<unsigned char>(text_[pos_ + 1]);
                if (d > ' ' && d != ']') {
                    ++pos_;
                    return true;
                }
            }
        }
        return next_element_at();
    }
    // After an array was entered through begin_array/next_element with
    // elements left over, reports them.
    [[noreturn]] void fail_trailing_elements();

    // Objects: next_key returns false at '}' and otherwise the key (valid
    // until the next string read) with the ':' consumed.
    void begin_object(const char* expected);
    bool next_key(std::string_view& key) { return next_key(key, {}); }
    // The same, checking first whether the key is literally `likely` (no
    // escapes), which then needs no string scan.
    bool next_key(std::string_view& key, std::string_view likely);

    // For readers of one fixed compact layout that give way to the general
    // reader when the text differs: a checkpoint to return to, and literal
    // text consumed only when it stands exactly at the reader.
    struct Mark {
        size_t pos;
        int depth;
    };
    Mark mark() const { return {pos_, depth_}; }
    void reset(Mark m) {
        pos_ = m.pos;
        depth_ = m.depth;
    }
    bool consume(std::string_view literal) {
        if (text_.size() - pos_ < literal.size() ||
            !detail::equal_short(text_.data() + pos_, literal.data(), literal.size()))
            return false;
        pos_ += literal.size();
        return true;
    }
    // Opens the object at the reader if its first key is exactly `key`
    // followed by ':' (no whitespace), consuming both.
    bool enter_object_at_key(std::string_view key_with_colon) {
        const size_t n = key_with_colon.size();
        if (text_.size() - pos_ <= n || text_[pos_] != '{' ||
            !detail::equal_short(text_.data() + pos_ + 1, key_with_colon.data(), n))
            return false;
        enter_container();
        pos_ += n;
        return true;
    }
    // Closes the current object if a '}' stands exactly at the reader.
    bool consume_object_end() {
        if (pos_ == text_.size() || text_[pos_] != '}') return false;
        ++pos_;
        --depth_;
        return true;
    }

    // Lower-level pieces used by the value readers of the records.
    NumberToken scan_number();
    // Consumes the string at the reader (which must start with '"').
    std::string_view scan_string();
    // Opens the container at the reader, counting depth; the next
    // next_element/next_key call works on it.
    void enter_container() {
        if (depth_ >= kMaxDepth) fail_too_deep();
        ++depth_;
        first_[depth_] = true;
        ++pos_;
    }

    // Throws "invalid type: <what is at the reader>, expected <expected>",
    // after checking that what is there is well-formed.
    [[noreturn]] void fail_invalid_type(const char* expected);
    [[noreturn]] void fail(std::string description, size_t pos) const;
    [[noreturn]] void fail_here(std::string description) const { fail(std::move(description), pos_); }
    // At the last byte consumed, where errors about a whole value point.
    [[noreturn]] void fail_after(std::string description) const {
        fail(std::move(description), pos_ == 0 ? 0 : pos_ - 1);
    }

  private:
    void skip_ws();
    // A short string without escapes or non-ASCII bytes right at the reader;
    // false, consuming nothing, for any other text.
    bool scan_short_string(std::string_view& out);
    int8_t read_i8_token();
    bool next_element_at();
    [[noreturn]] void fail_too_deep() const;
    double read_f64_in_full();
    void expect_literal(std::string_view word);
    void skip_value_at();
    template <bool Skipped>
    bool next_key_at(std::string_view& key, std::string_view likely);
    void skip_string();
    void decode_escape(std::string& out);
    unsigned read_hex4();

    std::string_view text_;
    size_t pos_ = 0;
    int depth_ = 0;
    // Per open container: whether its first element was already seen.
    bool first_[kMaxDepth + 2];
    std::string scratch_;
};

}  // namespace funnels::json
