#include "unordered_steps.h"
namespace funnels::unordered_steps {
void calculate_funnel_from_user_events(steps::AggregateFunnelRow&, const steps::Args&) {}
}  // namespace funnels::unordered_steps
