// Steps mode, unordered funnel: steps completed in any order in one window.
#pragma once

#include "reused.h"
#include "steps.h"

namespace funnels::unordered_steps {

// The unordered step funnel, with the state it keeps for the next request.
class Funnel {
  public:
    // Appends one Result per prop_vals entry to `results`.
    void calculate_funnel_from_user_events(const steps::Args& args, steps::ResultList& results);

  private:
    struct State;
    ReusedState<State> state_;
};

}  // namespace funnels::unordered_steps
