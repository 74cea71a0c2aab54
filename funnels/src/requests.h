// A request line of either mode, from its text to its answer: decoded,
// checked, computed by the chosen funnel and written. The mode's request file
// (steps_request.cpp, trends_request.cpp) supplies the pieces for its
// Workspace: decode_args, find_invalid_step, compute_results and
// append_output.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json_reader.h"
#include "prop_val.h"
#include "request_settings.h"

namespace funnels {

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
void for_first_value_only(std::vector<PropVal>& prop_vals, std::vector<PropVal>& parked, bool shared,
                          Funnel&& funnel) {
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
template <class Workspace>
std::optional<std::string> answer_request(std::string_view line, std::string& out, Workspace& ws) {
    try {
        decode_args(line, ws.args, ws.spare_events);
    } catch (const json::JsonError& e) {
        return "Invalid JSON input: " + std::string(e.what());
    }
    if (auto bad = find_invalid_step(ws.args)) return bad;

    ws.results.clear();
    std::vector<PropVal>& values = ws.args.prop_vals;
    const bool shared = values_share_answer(ws.args.breakdown_attribution_type, values.size());
    if (!values.empty()) for_first_value_only(values, ws.parked_values, shared, [&] { compute_results(ws); });
    // A shared result is written once for each value, under its name.
    append_output(out, ws.results, shared ? &values : nullptr);
    return std::nullopt;
}

}  // namespace funnels
