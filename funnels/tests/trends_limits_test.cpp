// Step numbers that name no step never reach the funnels through the filter
// (the decoder refuses them), but the funnels must still stay inside their
// state when called with them: each such value is passed over. Run under the
// sanitizer build, these also prove no read or write leaves the step rows.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "request_fields.h"
#include "trends.h"
#include "unordered_trends.h"

namespace {

using namespace funnels;
using trends::Args;
using trends::Event;
using trends::ResultStruct;

constexpr uint64_t kHuge = std::numeric_limits<uint64_t>::max();

Event ev(double ts, uint64_t interval, std::vector<int8_t> steps) {
    Event e;
    e.timestamp = ts;
    e.interval_start = interval;
    e.uuid.bytes[15] = static_cast<uint8_t>(ts);
    e.breakdown = PropVal{std::string("V")};
    e.steps = std::move(steps);
    return e;
}

struct Case {
    const char* name;
    const char* order;
    uint64_t num_steps;
    uint64_t to_step;
    std::vector<Event> events;
    // Expected records as (interval, outcome, timestamp of the uuid's event).
    std::vector<std::tuple<uint64_t, int, int>> expected;
};

TEST(TrendsLimits, ValuesNamingNoStepArePassedOver) {
    const std::vector<Case> cases = {
        {"ordered: a huge num_steps needs no huge state",
         "ordered",
         kHuge,
         2,
         {ev(10, 0, {1}), ev(60, 0, {2})},
         {{0, 1, 60}}},
        {"ordered: 0, -128 and values above num_steps are ignored",
         "strict",
         2,
         2,
         {ev(10, 0, {1, 0}), ev(20, 0, {-128, 1}), ev(30, 0, {3, 1, -3}), ev(60, 0, {2})},
         {{0, 1, 60}}},
        {"ordered: a to_step above num_steps never converts",
         "ordered",
         2,
         5,
         {ev(10, 0, {1}), ev(60, 0, {2})},
         {{0, -1, 60}}},
        {"ordered: num_steps 0 stores nothing", "ordered", 0, 0, {ev(10, 0, {1}), ev(60, 0, {2})}, {}},
        {"unordered: a huge num_steps needs no huge state",
         "unordered",
         kHuge,
         2,
         {ev(10, 0, {1}), ev(50, 0, {2})},
         {{0, 1, 50}}},
        {"unordered: values naming no queue are skipped, not taken as exclusions",
         "unordered",
         2,
         2,
         {ev(10, 0, {1}), ev(20, 0, {0, 3}), ev(30, 0, {-1, 2})},
         {{0, 1, 30}}},
        {"unordered: num_steps 0 has no queues", "unordered", 0, 1, {ev(10, 0, {1}), ev(20, 0, {})}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Args args;
        args.from_step = 1;
        args.to_step = c.to_step;
        args.num_steps = c.num_steps;
        args.conversion_window_limit = 100;
        args.funnel_order_type = funnels::decode_funnel_order(c.order);
        args.prop_vals = {PropVal{std::string("V")}};
        args.value = c.events;
        std::vector<ResultStruct> got;
        if (args.funnel_order_type == funnels::FunnelOrder::Unordered)
            unordered_trends::Funnel().calculate_funnel_from_user_events(args, got);
        else trends::OrderedFunnel().calculate_funnel_from_user_events(args, got);
        ASSERT_EQ(got.size(), c.expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            auto [interval, outcome, at] = c.expected[i];
            EXPECT_EQ(got[i].interval_start, interval);
            EXPECT_EQ(got[i].outcome, outcome);
            EXPECT_EQ(got[i].uuid.bytes[15], at);
        }
    }
}

}  // namespace
