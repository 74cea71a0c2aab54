// A request line of either mode, from its text to its answer: decoded,
// checked, computed by the funnel its funnel_order_type chooses and written.
// The mode's request file (steps_request.cpp, trends_request.cpp) supplies
// decode_args, find_invalid_step, find_unwritable_result and append_output
// for its records.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fatal.h"
#include "json_reader.h"
#include "prop_val.h"
#include "request_fields.h"
#include "request_settings.h"

namespace funnels {

// What a mode keeps from one line to the next: storage only, every part
// overwritten by the next request. The frame owns it and passes it to each
// line; a fresh one in its place gives all of it back.
template <class Args, class Results, class OrderedFunnel, class UnorderedFunnel>
struct ModeWorkspace {
    using Event = typename decltype(Args::value)::value_type;

    Args args;
    std::vector<Event> spare_events;     // events of a longer line, with their storage
    std::vector<PropVal> parked_values;  // prop_vals while its values share one answer
    Results results;
    OrderedFunnel ordered;
    UnorderedFunnel unordered;
};

// Whether the request's values share one answer. Without an "all_events" or
// a "step_" attribution no funnel reads the breakdown value: each value
// would see the same events under the same rules, so its answer differs from
// the first one's only in the value itself.
inline bool values_share_answer(const Attribution& attribution, size_t values) {
    return values > 1 && !attribution.reads_event_breakdowns();
}

// Runs `funnel` with `prop_vals` cut down to its first value when `shared`,
// then puts the other values back in order. The whole list is parked in
// `parked` meanwhile.
template <typename Funnel>
void for_first_value_only(std::vector<PropVal>& prop_vals, std::vector<PropVal>& parked, bool shared, Funnel&& funnel) {
    if (!shared) {
        funnel();
        return;
    }
    // Only the first value is moved over and back: every value keeps its
    // storage for the next line, and the cost does not grow with the number
    // of values.
    parked.swap(prop_vals);
    prop_vals.resize(1);
    prop_vals[0] = std::move(parked[0]);
    funnel();
    parked[0] = std::move(prop_vals[0]);
    parked.swap(prop_vals);
}

// Decodes `line` into the workspace, runs the funnel its funnel_order_type
// chooses and appends the compact JSON answer (without line end) to `out`.
// Returns the diagnostic of a line that is refused, with nothing appended.
template <class... Parts>
std::optional<std::string> answer_request(std::string_view line, std::string& out, ModeWorkspace<Parts...>& ws) {
    DecodeNotes notes;
    try {
        notes = decode_args(line, ws.args, ws.spare_events);
    } catch (const json::JsonError& e) {
        return "Invalid JSON input: " + std::string(e.what());
    }
    if (auto bad = find_invalid_step(ws.args, notes)) return bad;

    ws.results.clear();
    std::vector<PropVal>& values = ws.args.prop_vals;
    const bool shared = values_share_answer(ws.args.breakdown_attribution_type, values.size());
    auto compute = [&] {
        if (ws.args.funnel_order_type == FunnelOrder::Unordered)
            ws.unordered.calculate_funnel_from_user_events(ws.args, ws.results);
        else ws.ordered.calculate_funnel_from_user_events(ws.args, ws.results);
    };
    try {
        if (!values.empty()) for_first_value_only(values, ws.parked_values, shared, compute);
    } catch (const RequestError& e) {
        return std::string(e.what());
    }
    if (auto bad = find_unwritable_result(ws.results)) return bad;
    // A shared result is written once for each value, under its name.
    append_output(out, ws.results, shared ? &values : nullptr);
    return std::nullopt;
}

}  // namespace funnels
