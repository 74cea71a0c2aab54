// Steps mode: the request and result records, the state shared by both step
// funnels, and the ordered (plain and strict) step funnel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "prop_val.h"

namespace funnels::steps {

struct Event {
    double timestamp = 0.0;
    Uuid uuid;
    PropVal breakdown;
    std::vector<int8_t> steps;
};

struct Args {
    uint64_t num_steps = 0;
    uint64_t conversion_window_limit = 0;
    std::string breakdown_attribution_type;
    std::string funnel_order_type;
    std::vector<PropVal> prop_vals;
    std::vector<Event> value;
};

struct Result {
    int8_t reached_step = -1;
    PropVal breakdown;
    std::vector<double> step_times;
    std::vector<std::vector<Uuid>> step_uuids;
};

// One path through the funnel as far as some step.
struct EnteredTimestamp {
    double timestamp = 0.0;
    bool excluded = false;
    std::vector<double> timings;
    std::vector<Uuid> uuids;
};

struct AggregateFunnelRow {
    std::optional<uint64_t> breakdown_step;
    std::vector<Result> results;

    // Ordered funnel (plain, or strict when funnel_order_type is exactly
    // "strict"): appends one Result per prop_vals entry.
    void calculate_funnel_from_user_events(const Args& args);
};

// The Result for the next breakdown value, appended to `results`. It reuses
// the storage of a Result handed back by release_results on this thread, so
// the funnel must set every field.
Result& next_result(std::vector<Result>& results);
// Empties `results`, keeping their strings and lists for next_result.
void release_results(std::vector<Result>& results);

// With "all_events" a value sees only its own events: puts their indices at
// the front of `picked`, in request order, and returns their number. Which
// events match follows the data, so their keys pick them without a branch,
// and a key match is then confirmed, which almost always holds.
size_t select_value_events(const std::vector<Event>& events, const PropVal& value, std::vector<int32_t>& picked);

// "step_" followed by an optional "+" and decimal digits that fit in 64 bits.
std::optional<uint64_t> parse_breakdown_step(std::string_view attribution_type);

// Decodes one request line, runs the chosen funnel and appends the compact
// JSON answer (without line end) to `out`. Stops the process on a bad line.
void process_line(std::string_view line, std::string& out);
// The same without stopping: the diagnostic of a bad line, or nothing once the
// answer is appended. Lets a caller inside this process (a fuzzer) go on.
std::optional<std::string> try_process_line(std::string_view line, std::string& out);

}  // namespace funnels::steps
