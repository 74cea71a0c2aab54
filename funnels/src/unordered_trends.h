// Trends mode, unordered funnel.
#pragma once

#include <vector>

#include "trends.h"

namespace funnels::unordered_trends {

// The records of every prop_vals entry, in prop_vals order; the records of one
// breakdown value sorted by interval start.
std::vector<trends::ResultStruct> calculate_funnel_from_user_events(const trends::AggregateFunnelRow& row,
                                                                    const trends::Args& args);
// The same records appended to `out`, whose storage a caller may reuse.
void calculate_funnel_from_user_events(const trends::AggregateFunnelRow& row, const trends::Args& args,
                                       std::vector<trends::ResultStruct>& out);

}  // namespace funnels::unordered_trends
