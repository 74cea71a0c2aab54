#include "steps.h"
namespace funnels::steps {
void AggregateFunnelRow::calculate_funnel_from_user_events(const Args&) {}
}  // namespace funnels::steps
