// Steps mode, unordered funnel: steps completed in any order in one window.
#pragma once

#include "steps.h"

namespace funnels::unordered_steps {

// Appends one Result per prop_vals entry to row.results.
void calculate_funnel_from_user_events(steps::AggregateFunnelRow& row, const steps::Args& args);

}  // namespace funnels::unordered_steps
