// Breakdown property values and event UUIDs, shared by both modes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace funnels {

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

}  // namespace funnels
