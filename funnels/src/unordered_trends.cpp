#include "unordered_trends.h"
namespace funnels::unordered_trends {
std::vector<trends::ResultStruct> calculate_funnel_from_user_events(const trends::AggregateFunnelRow&, const trends::Args&) { return {}; }
}  // namespace funnels::unordered_trends
