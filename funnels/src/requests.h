// Decoding of request lines and writing of answers, for both modes. The
// process_line functions of steps.h and trends.h are built from these.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "steps.h"
#include "trends.h"
#include "reused.h"

namespace funnels {

namespace steps {

// Overwrites `args` with the request on `line`, reusing its storage.
// Throws json::JsonError on any malformed line.
void decode_args(std::string_view line, Args& args);

// A description of the first step value that names no step of the funnel.
std::optional<std::string> find_invalid_step(const Args& args);

// {"result":[...]} for the given results; with `names`, `results` holds one
// result that all those values share, written once under each name.
void append_output(std::string& out, std::span<const Result> results,
                   const std::vector<PropVal>* names = nullptr);

}  // namespace steps

namespace trends {

void decode_args(std::string_view line, Args& args);
std::optional<std::string> find_invalid_step(const Args& args);
// With `names`, `results` holds the records that all those values share,
// written once under each name.
void append_output(std::string& out, const std::vector<ResultStruct>& results,
                   const std::vector<PropVal>* names = nullptr);

}  // namespace trends

// Whether the request's values share one answer. Without an "all_events" or
// a "step_" attribution no funnel reads the breakdown value: each value
// would see the same events under the same rules, so its answer differs from
// the first one's only in the value itself.
inline bool values_share_answer(const Attribution& attribution, size_t values) {
    return values > 1 && !attribution.reads_event_breakdowns();
}

// Runs `funnel` with `prop_vals` cut down to its first value when `shared`,
// then puts the other values back in order.
template <typename Funnel>
void for_first_value_only(std::vector<PropVal>& prop_vals, bool shared, Funnel&& funnel) {
    if (!shared) {
        funnel();
        return;
    }
    // The whole list is parked and only the first value is moved over and
    // back: every value keeps its storage for the next line, and the cost
    // does not grow with the number of values.
    thread_local Reused<std::vector<PropVal>> kept;
    std::vector<PropVal>& all = kept.get();
    all.swap(prop_vals);
    prop_vals.resize(1);
    prop_vals[0] = std::move(all[0]);
    funnel();
    all[0] = std::move(prop_vals[0]);
    all.swap(prop_vals);
}

}  // namespace funnels
