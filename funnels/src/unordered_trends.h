// Trends mode, unordered funnel.
#pragma once

#include <vector>

#include "reused.h"
#include "trends.h"

namespace funnels::unordered_trends {

// The unordered trend funnel, with the state it keeps for the next request.
class Funnel {
  public:
    // Appends the records of every prop_vals entry to `out`, in prop_vals
    // order; the records of one breakdown value sorted by interval start.
    void calculate_funnel_from_user_events(const trends::Args& args, std::vector<trends::ResultStruct>& out);

  private:
    struct State;
    ReusedState<State> state_;
};

}  // namespace funnels::unordered_trends
