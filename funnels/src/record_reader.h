// Reading a request record in its object form (keys in any order, unknown
// keys skipped, each known key exactly once) or its array form (the fields in
// declaration order, exactly as many as declared).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json_reader.h"

namespace funnels {

// Keys are short: a plain loop beats a library call.
inline bool same_bytes(std::string_view a, std::string_view b) {
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

template <size_t N, class ReadField>
void read_record(json::Reader& reader, const std::array<std::string_view, N>& names, std::string_view name,
                 ReadField&& read_field) {
    static_assert(N < 32);
    const int c = reader.peek();
    if (c == '{') {
        reader.enter_container();
        uint32_t seen = 0;
        size_t expect = 0;  // keys usually come in declaration order
        std::string_view key;
        while (reader.next_key(key, names[expect])) {
            size_t idx = key.data() == names[expect].data() ? expect : N;
            for (size_t k = 0; idx == N && k < N; ++k) {
                size_t i = expect + k < N ? expect + k : expect + k - N;
                const std::string_view candidate = names[i];
                if (key.size() == candidate.size() && same_bytes(key, candidate)) {
                    idx = i;
                    break;
                }
            }
            if (idx == N) {
                reader.skip_value();
                continue;
            }
            if (seen & (1u << idx)) reader.fail_after("duplicate field `" + std::string(names[idx]) + "`");
            seen |= 1u << idx;
            expect = idx + 1 < N ? idx + 1 : 0;
            read_field(idx);
        }
        for (size_t i = 0; i < N; ++i)
            if (!(seen & (1u << i))) reader.fail_after("missing field `" + std::string(names[i]) + "`");
        return;
    }
    if (c == '[') {
        reader.enter_container();
        for (size_t i = 0; i < N; ++i) {
            if (!reader.next_element())
                reader.fail_after("invalid length " + std::to_string(i) + ", expected struct " + std::string(name) +
                                  " with " + std::to_string(N) + " elements");
            read_field(i);
        }
        if (reader.next_element()) reader.fail_trailing_elements();
        return;
    }
    reader.fail_invalid_type(("struct " + std::string(name)).c_str());
}

// The object form in its usual compact shape: the keys in declaration order,
// no whitespace, nothing else. `keys` are the texts that introduce each
// field: "\"first\":", then ",\"second\":" and so on. Any other text resets
// the reader and returns false; the general reader then reads the record
// again from its start, meeting the values already read at the same places,
// so that it fails, if at all, as it would have without this shortcut.
template <size_t N, class ReadField>
bool read_compact_record(json::Reader& reader, const std::array<std::string_view, N>& keys, ReadField&& read_field) {
    const json::Reader::Mark start = reader.mark();
    if (reader.enter_object_at_key(keys[0])) {
        // Unrolled, so that each key is compared at its own known length.
        const bool all = [&]<size_t... I>(std::index_sequence<I...>) {
            return (((I == 0 || reader.consume(keys[I])) && (read_field(I), true)) && ...);
        }
        (std::make_index_sequence<N>{});
        if (all && reader.consume_object_end()) return true;
    }
    reader.reset(start);
    return false;
}

// Reads a JSON array into `out`, reusing the elements already there. Elements
// beyond the new length move to `spare` with their storage, for later lines;
// as many as the list holds or kSpareFloor, the rest of a surplus left by a
// much longer list is freed rather than moved.
template <class T, class ReadElement>
void read_list(json::Reader& reader, std::vector<T>& out, std::vector<T>& spare, ReadElement&& read_element) {
    reader.begin_array("a sequence");
    size_t n = 0;
    while (reader.next_element()) {
        if (n == out.size()) {
            if (spare.empty()) {
                out.emplace_back();
            } else {
                out.push_back(std::move(spare.back()));
                spare.pop_back();
            }
        }
        read_element(out[n++]);
    }
    constexpr size_t kSpareFloor = 1024;
    const size_t keep = std::max(n, kSpareFloor);
    while (out.size() > n && spare.size() < keep) {
        spare.push_back(std::move(out.back()));
        out.pop_back();
    }
    out.resize(n);
}

inline void read_step_list(json::Reader& reader, std::vector<int8_t>& out) {
    reader.begin_array("a sequence");
    out.clear();
    while (reader.next_element()) out.push_back(reader.read_i8());
}

}  // namespace funnels
