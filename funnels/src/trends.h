// Trends mode: the request and result records and the ordered (plain and
// strict) trend funnel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "prop_val.h"
#include "request_settings.h"

namespace funnels::trends {

struct Event {
    double timestamp = 0.0;
    uint64_t interval_start = 0;
    Uuid uuid;
    PropVal breakdown;
    std::vector<int8_t> steps;
};

struct Args {
    uint64_t from_step = 0;
    uint64_t to_step = 0;
    uint64_t num_steps = 0;
    uint64_t conversion_window_limit = 0;
    Attribution breakdown_attribution_type;
    FunnelOrder funnel_order_type = FunnelOrder::Ordered;
    std::vector<PropVal> prop_vals;
    std::vector<Event> value;
};

// Written as [interval_start, outcome, breakdown, uuid].
struct ResultStruct {
    uint64_t interval_start = 0;
    int8_t outcome = 0;
    PropVal breakdown;
    Uuid uuid;
};

struct AggregateFunnelRow {
    std::optional<uint64_t> breakdown_step;

    // Ordered funnel: the records of every prop_vals entry, in prop_vals order;
    // the records of one breakdown value sorted by interval start.
    std::vector<ResultStruct> calculate_funnel_from_user_events(const Args& args) const;
    // The same records appended to `out`, whose storage a caller may reuse.
    void calculate_funnel_from_user_events(const Args& args, std::vector<ResultStruct>& out) const;
};

// Decodes one request line, runs the chosen funnel and appends the compact
// JSON answer (without line end) to `out`. Stops the process on a bad line.
void process_line(std::string_view line, std::string& out);
// The same without stopping: the diagnostic of a bad line, or nothing once the
// answer is appended. Lets a caller inside this process (a fuzzer) go on.
std::optional<std::string> try_process_line(std::string_view line, std::string& out);

}  // namespace funnels::trends
