// Breakdown property values and event UUIDs, shared by both modes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace funnels {

namespace json {
class Reader;
}

// One breakdown value. The alternatives are in the order in which the JSON
// reader tries them: a string, an array of strings, an unsigned 32-bit integer.
struct PropVal {
    std::variant<std::string, std::vector<std::string>, uint32_t> value;

    bool operator==(const PropVal& other) const { return value == other.value; }
};

// A 16-byte event id, kept in the order the text gives its hex digits.
struct Uuid {
    std::array<uint8_t, 16> bytes{};

    bool operator==(const Uuid& other) const { return bytes == other.bytes; }
};

// Reads the value at the reader by its shape (string, array of strings,
// integer 0..4294967295) into `out`, reusing its storage.
void read_prop_val(json::Reader& reader, PropVal& out);
void read_prop_vals(json::Reader& reader, std::vector<PropVal>& out);
void append_prop_val(std::string& out, const PropVal& value);
// Room that put_prop_val may need for `value`; it writes at `p` and returns the end.
size_t max_prop_val_text(const PropVal& value);
char* put_prop_val(char* p, const PropVal& value);

// Accepts 32 hex digits, the hyphenated 8-4-4-4-12 form, that form in braces
// or after "urn:uuid:"; either letter case. On failure `error` gets the reason.
bool parse_uuid(std::string_view text, Uuid& out, std::string& error);
void read_uuid(json::Reader& reader, Uuid& out);
// Lowercase hyphenated form, 36 characters, without quotes.
void append_uuid_text(std::string& out, const Uuid& uuid);
// As a JSON string.
void append_uuid(std::string& out, const Uuid& uuid);
// The same 38 characters written at `p`; returns the end.
char* put_uuid(char* p, const Uuid& uuid);
// As a JSON array of such strings.
void append_uuid_list(std::string& out, const std::vector<Uuid>& uuids);
// The list's exact length as text; put_uuid_list writes it at `p`.
inline size_t uuid_list_text(size_t count) { return count ? 1 + count * 39 : 2; }
char* put_uuid_list(char* p, const std::vector<Uuid>& uuids);

}  // namespace funnels
