// Decoding of a request line, for both modes: their requests end with the
// same six fields (num_steps, conversion_window_limit,
// breakdown_attribution_type, funnel_order_type, prop_vals, value), which
// are read here, the two words into the settings of request_settings.h; a
// mode names only the fields it puts before them. Also the readers of
// numbers in text and the step-value check that both modes use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_reader.h"
#include "prop_val.h"
#include "record_reader.h"
#include "request_settings.h"

namespace funnels {

// An unsigned 64-bit decimal: an optional "+", then digits only. On failure
// `error` gets the reason.
bool parse_unsigned_text(std::string_view text, uint64_t& value, std::string& error);

// "step_" followed by an optional "+" and decimal digits that fit in 64 bits.
std::optional<uint64_t> parse_breakdown_step(std::string_view attribution_type);

FunnelOrder decode_funnel_order(std::string_view funnel_order_type);
Attribution decode_attribution(std::string_view breakdown_attribution_type);

// The first entry of an event's step list that names no step of the funnel.
// Ordered funnels use every entry as a step index: 0, -128 and sizes above
// num_steps name none. The unordered ones index only events that hold a
// value of 0 or more (the others are exclusion events), and then every entry.
inline std::optional<int> invalid_step_value(const std::vector<int8_t>& steps, uint64_t num_steps, bool unordered) {
    if (unordered) {
        bool indexes = false;
        for (int8_t s : steps) indexes |= s >= 0;
        if (!indexes) return std::nullopt;
        for (int8_t s : steps)
            if (s < 1 || static_cast<uint64_t>(s) > num_steps) return s;
        return std::nullopt;
    }
    for (int8_t s : steps) {
        const int size = s < 0 ? -static_cast<int>(s) : s;
        if (s == 0 || s == -128 || static_cast<uint64_t>(size) > num_steps) return s;
    }
    return std::nullopt;
}

// The first step value of a request's events that names no step of the
// funnel, and the event's index.
struct InvalidStep {
    size_t event = 0;
    std::optional<int> value;
};

// "Invalid JSON input: step ... names no step of the funnel (num_steps ...)".
std::string describe_invalid_step(const InvalidStep& invalid, uint64_t num_steps);

// What decoding saw of the request. Events are checked as they are read when
// num_steps and funnel_order_type came before them, as declaration order
// has it; then `steps_checked` is set and `invalid` holds the outcome.
// Their breakdowns are kept only when breakdown_attribution_type came first
// and asks for them (Attribution::reads_event_breakdowns).
struct DecodeNotes {
    bool steps_checked = false;
    InvalidStep invalid;
};

// The diagnostic of the first step value of the request's events that names
// no step of the funnel, from `notes` or, when decoding did not check them,
// from a pass over the events.
template <class Args>
std::optional<std::string> find_invalid_event_step(const Args& args, const DecodeNotes& notes) {
    InvalidStep invalid = notes.invalid;
    if (!notes.steps_checked) {
        const bool unordered = args.funnel_order_type == FunnelOrder::Unordered;
        for (size_t i = 0; i < args.value.size() && !invalid.value; ++i)
            invalid = {i, invalid_step_value(args.value[i].steps, args.num_steps, unordered)};
    }
    if (!invalid.value) return std::nullopt;
    return describe_invalid_step(invalid, args.num_steps);
}

constexpr size_t kSharedArgsFields = 6;

// Overwrites `args` with the request on `line`, reusing its storage and that
// of `spare_events` (see read_list). `fields` and `keys` are the mode's names
// and compact key texts of every field in declaration order (see
// read_compact_record); read_own(reader, field) reads the mode's own leading
// fields and read_event(reader, event, keep_breakdown) one event (a lambda
// rather than a function pointer, so that it is inlined). Throws
// json::JsonError on any malformed line.
template <class Args, class Event, size_t N, class ReadOwn, class ReadEvent>
DecodeNotes decode_request(std::string_view line, Args& args, std::vector<Event>& spare_events,
                           const std::array<std::string_view, N>& fields, const std::array<std::string_view, N>& keys,
                           ReadOwn&& read_own, ReadEvent&& read_event) {
    static_assert(N >= kSharedArgsFields);
    constexpr size_t own = N - kSharedArgsFields;
    enum Field : uint32_t { kNumSteps = 1, kAttribution = 2, kOrder = 4 };

    DecodeNotes notes;
    uint32_t read = 0;  // the Field bits of the shared header fields read so far
    json::Reader r(line);
    auto read_events = [&] {
        const bool keep_breakdown = !(read & kAttribution) || args.breakdown_attribution_type.reads_event_breakdowns();
        notes.steps_checked = (read & (kNumSteps | kOrder)) == (kNumSteps | kOrder);
        notes.invalid = {};
        const bool unordered = args.funnel_order_type == FunnelOrder::Unordered;
        size_t n = 0;
        read_list(r, args.value, spare_events, [&](Event& e) {
            read_event(r, e, keep_breakdown);
            if (notes.steps_checked && !notes.invalid.value) {
                notes.invalid.value = invalid_step_value(e.steps, args.num_steps, unordered);
                notes.invalid.event = n;
            }
            ++n;
        });
    };
    auto read_field = [&](size_t field) {
        if constexpr (own > 0) {
            if (field < own) {
                read_own(r, field);
                return;
            }
        }
        switch (field - own) {
            case 0:
                args.num_steps = r.read_u64();
                read |= kNumSteps;
                break;
            case 1: args.conversion_window_limit = r.read_u64(); break;
            case 2:
                args.breakdown_attribution_type = decode_attribution(r.read_string_view());
                read |= kAttribution;
                break;
            case 3:
                args.funnel_order_type = decode_funnel_order(r.read_string_view());
                read |= kOrder;
                break;
            case 4: read_prop_vals(r, args.prop_vals); break;
            default: read_events();
        }
    };
    if (!read_compact_record(r, keys, read_field)) {
        read = 0;  // the general reader starts over from the beginning
        read_record(r, fields, "Args", read_field);
    }
    r.finish();
    return notes;
}

}  // namespace funnels
