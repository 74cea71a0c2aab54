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
#include "reused.h"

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

// The ordered funnel (plain, or strict with FunnelOrder::Strict), with the
// state it keeps for the next request.
class OrderedFunnel {
  public:
    // Appends the records of every prop_vals entry to `out`, in prop_vals
    // order; the records of one breakdown value sorted by interval start.
    void calculate_funnel_from_user_events(const Args& args, std::vector<ResultStruct>& out);

  private:
    struct State;
    ReusedState<State> state_;
};

}  // namespace funnels::trends
