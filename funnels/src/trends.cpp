#include "trends.h"
namespace funnels::trends {
std::vector<ResultStruct> AggregateFunnelRow::calculate_funnel_from_user_events(const Args&) const { return {}; }
}  // namespace funnels::trends
