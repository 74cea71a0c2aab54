// Decoding of a request line, for both modes: their requests end with the
// same six fields (num_steps, conversion_window_limit,
// breakdown_attribution_type, funnel_order_type, prop_vals, value), which
// are read here; a mode names only the fields it puts before them.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <vector>

#include "json_reader.h"
#include "prop_val.h"
#include "record_reader.h"
#include "reused.h"

namespace funnels {

constexpr size_t kSharedArgsFields = 6;

// Overwrites `args` with the request on `line`, reusing its storage. `fields`
// and `keys` are the mode's names and compact key texts of every field in
// declaration order (see read_compact_record); read_own(reader, field) reads
// the mode's own leading fields and read_event(reader, event) one event
// (a lambda rather than a function pointer, so that it is inlined).
// Throws json::JsonError on any malformed line.
template <class Args, size_t N, class ReadOwn, class ReadEvent>
void decode_request(std::string_view line, Args& args, const std::array<std::string_view, N>& fields,
                    const std::array<std::string_view, N>& keys, ReadOwn&& read_own, ReadEvent&& read_event) {
    static_assert(N >= kSharedArgsFields);
    constexpr size_t own = N - kSharedArgsFields;
    using Event = typename decltype(Args::value)::value_type;
    thread_local Reused<std::vector<Event>> kept_spare;
    std::vector<Event>& spare_events = kept_spare.get();

    json::Reader r(line);
    auto read_field = [&](size_t field) {
        if constexpr (own > 0) {
            if (field < own) {
                read_own(r, field);
                return;
            }
        }
        switch (field - own) {
            case 0: args.num_steps = r.read_u64(); break;
            case 1: args.conversion_window_limit = r.read_u64(); break;
            case 2: r.read_string(args.breakdown_attribution_type); break;
            case 3: r.read_string(args.funnel_order_type); break;
            case 4: read_prop_vals(r, args.prop_vals); break;
            default: read_list(r, args.value, spare_events, [&](Event& e) { read_event(r, e); });
        }
    };
    if (!read_compact_record(r, keys, read_field)) read_record(r, fields, "Args", read_field);
    r.finish();
}

}  // namespace funnels
