// The two settings of a request that are written as words,
// funnel_order_type and breakdown_attribution_type, in the form the funnels
// read: decoded once from the request's text (request_fields.h), so that no
// funnel compares text.
#pragma once

#include <cstdint>
#include <optional>

namespace funnels {

// funnel_order_type: exactly "unordered" or "strict"; any other text, the
// empty one included, is plain ordering.
enum class FunnelOrder : uint8_t { Ordered, Strict, Unordered };

// breakdown_attribution_type: exactly "all_events", or "step_" followed by
// a number; any other text asks for neither.
struct Attribution {
    // A breakdown value sees only the events whose breakdown equals it.
    bool all_events = false;
    // The zero-based step at which an event's breakdown must equal the value
    // being computed.
    std::optional<uint64_t> breakdown_step;

    // Whether any funnel looks at an event's breakdown.
    bool reads_event_breakdowns() const { return all_events || breakdown_step.has_value(); }
};

}  // namespace funnels
