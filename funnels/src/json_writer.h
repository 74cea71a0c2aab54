// Appending compact JSON to an output buffer. Callers build the structure
// themselves; these helpers write the scalar forms exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace funnels::json {

// A JSON string: quotation mark, backslash and the control bytes escaped
// (\b \t \n \f \r by name, the rest as \u00xx), everything else raw.
void append_string(std::string& out, std::string_view text);

// The shortest digits that read back to the same double. Magnitudes from
// 1e-5 up to 1e16 are written in plain notation, whole ones with ".0"
// (600000.0, 0.00001); the others in exponent notation (1e16, 1e-7,
// 9.223372036854776e18). Non-finite values are written as null.
void append_double(std::string& out, double value);

// The same forms written at `p`, returning the end. The caller provides room
// for the bound given with each: an answer is then sized once and filled
// without a capacity check per byte.
constexpr size_t kMaxIntegerText = 20;
constexpr size_t kMaxDoubleText = 32;
constexpr size_t max_string_text(size_t bytes) { return 2 + 6 * bytes; }
char* put_string(char* p, std::string_view text);
char* put_u64(char* p, uint64_t value);
char* put_i64(char* p, int64_t value);
char* put_double(char* p, double value);

// '[', items 0 to count - 1 written by put(p, index) with a comma after
// each, the last comma then turned into ']': no branch on the place or number
// of items, whose counts follow the data. Room: 2 plus each item and its comma.
template <class Put>
char* put_array_of(char* p, size_t count, Put&& put) {
    *p = '[';
    for (size_t i = 0; i < count; ++i) {
        p = put(p + 1, i);
        *p = ',';
    }
    p += count == 0;
    *p = ']';
    return p + 1;
}

// The same for the items of a container, each written by put(p, item).
template <class Items, class Put>
char* put_array(char* p, const Items& items, Put&& put) {
    return put_array_of(p, items.size(), [&](char* q, size_t i) { return put(q, items[i]); });
}

}  // namespace funnels::json
