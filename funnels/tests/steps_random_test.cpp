// Generated requests against both step funnels: every answer must respect the
// shape and the meaning the caller relies on, whatever the mix of ties,
// exclusions, empty lists and breakdown values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "request_fields.h"
#include "steps.h"
#include "support/many_values.h"
#include "unordered_steps.h"

namespace {

using funnels::FunnelOrder;
using funnels::PropVal;
using funnels::Uuid;
using funnels::steps::Args;
using funnels::steps::Event;
using funnels::steps::Result;

struct Request {
    Args args;
};

// Stores n, counted from 1, in the last two bytes with the high byte first: 300 becomes 0x01,
// 0x2c. event_of turns this back into a position, so the two have to change together. Numbers
// above 65535 would collide.
Uuid uuid_of(size_t n) {
    Uuid u;
    u.bytes[14] = static_cast<uint8_t>(n >> 8);
    u.bytes[15] = static_cast<uint8_t>(n);
    return u;
}

const std::vector<PropVal> kValues = {
    PropVal{std::string("a")},           PropVal{std::string("")}, PropVal{std::vector<std::string>{"a"}},
    PropVal{std::vector<std::string>{}}, PropVal{uint32_t{0}},     PropVal{uint32_t{7}},
};

class Generator {
  public:
    explicit Generator(uint32_t seed) : rng_(seed) {}

    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
    bool chance(int percent) { return pick(1, 100) <= percent; }

    // `wild` lets step values leave the range the decoder admits, to show
    // that the funnels never step outside their state.
    Request request(bool unordered, bool wild) {
        Request r;
        Args& a = r.args;
        // Up to 9 steps: the unordered funnel keeps blocks of 4 and 8 queues and loops beyond.
        a.num_steps = static_cast<uint64_t>(chance(3) ? pick(126, 130) : pick(0, 9));
        a.conversion_window_limit = chance(5) ? UINT64_MAX : static_cast<uint64_t>(pick(0, 40));
        static const char* kOrders[] = {"ordered", "strict", "Strict", "unordered"};
        a.funnel_order_type = funnels::decode_funnel_order(unordered ? "unordered" : kOrders[pick(0, 2)]);
        static const char* kAttributions[] = {"first_touch", "all_events", "step_"};
        std::string attribution = kAttributions[pick(0, 2)];
        if (attribution == "step_") attribution += std::to_string(pick(0, 3));
        a.breakdown_attribution_type = funnels::decode_attribution(attribution);
        for (int n = pick(0, 3); n > 0; --n) a.prop_vals.push_back(kValues[static_cast<size_t>(pick(0, 2))]);
        if (chance(10)) a.prop_vals.push_back(kValues[static_cast<size_t>(pick(3, 5))]);

        double t = pick(-3, 3);
        const int events = pick(0, 12);
        const int max_step = static_cast<int>(std::min<uint64_t>(a.num_steps, 127));
        for (int i = 0; i < events; ++i) {
            Event e;
            if (!chance(35)) t += pick(1, 15);  // ties are frequent
            e.timestamp = t;
            e.uuid = uuid_of(static_cast<size_t>(i) + 1);
            e.breakdown = kValues[static_cast<size_t>(pick(0, 2))];
            const int len = pick(0, 3);
            const bool exclusion_event = unordered && chance(20);
            for (int j = 0; j < len; ++j) {
                int s;
                if (wild) s = pick(-128, 127);
                else if (max_step == 0) break;
                else if (exclusion_event) s = -pick(1, 128);
                else if (!unordered && chance(20)) s = -pick(1, max_step);
                else s = pick(1, max_step);
                e.steps.push_back(static_cast<int8_t>(s));
            }
            a.value.push_back(std::move(e));
        }
        return r;
    }

  private:
    std::mt19937 rng_;
};

std::vector<Result> run(const Request& r) {
    // Kept from request to request, as the filter keeps them, so that the
    // answers also show that no state leaks from one request to the next.
    static funnels::steps::OrderedFunnel ordered;
    static funnels::unordered_steps::Funnel unordered;
    funnels::steps::ResultList results;
    if (r.args.funnel_order_type == FunnelOrder::Unordered)
        unordered.calculate_funnel_from_user_events(r.args, results);
    else ordered.calculate_funnel_from_user_events(r.args, results);
    return {results.begin(), results.end()};
}

bool same(const Result& a, const Result& b) {
    return a.reached_step == b.reached_step && a.breakdown == b.breakdown && a.step_times == b.step_times &&
           a.step_ends == b.step_ends && a.uuids == b.uuids;
}

// Works only with the Args whose events were numbered in place; a filtered copy has other
// positions. at() throws for an id that belongs to no event, including 0, where n - 1 wraps round.
// The reference points into a.value.
const Event& event_of(const Args& a, const Uuid& u) {
    size_t n = (static_cast<size_t>(u.bytes[14]) << 8) | u.bytes[15];
    return a.value.at(n - 1);
}

bool lists_step(const Event& e, int step) {
    return std::find(e.steps.begin(), e.steps.end(), static_cast<int8_t>(step)) != e.steps.end();
}

// Results that hold for any request: one per value, in order, computed for
// each value independently of the others, and the same on every run.
void check_common(const Request& r, const std::vector<Result>& results) {
    ASSERT_EQ(results.size(), r.args.prop_vals.size());
    for (size_t i = 0; i < results.size(); ++i) {
        EXPECT_TRUE(results[i].breakdown == r.args.prop_vals[i]);
        // The step lists cut the id array into consecutive pieces and cover it.
        const auto& ends = results[i].step_ends;
        EXPECT_TRUE(std::is_sorted(ends.begin(), ends.end()));
        EXPECT_EQ(results[i].uuids.size(), ends.empty() ? 0u : ends.back());
        Request alone = r;
        alone.args.prop_vals = {r.args.prop_vals[i]};
        auto single = run(alone);
        ASSERT_EQ(single.size(), 1u);
        EXPECT_TRUE(same(single[0], results[i])) << "value " << i << " depends on the other values";

        // Under "all_events" the other values' events are invisible: the same
        // answer comes from only this value's events with no filtering.
        if (r.args.breakdown_attribution_type.all_events) {
            Request filtered = alone;
            filtered.args.breakdown_attribution_type = {};
            filtered.args.value.clear();
            for (const Event& e : r.args.value)
                if (e.breakdown == r.args.prop_vals[i]) filtered.args.value.push_back(e);
            auto expected = run(filtered);
            ASSERT_EQ(expected.size(), 1u);
            EXPECT_TRUE(same(expected[0], results[i])) << "value " << i << " saw other values' events";
        }
    }
    auto again = run(r);
    ASSERT_EQ(again.size(), results.size());
    for (size_t i = 0; i < results.size(); ++i) EXPECT_TRUE(same(again[i], results[i])) << "not deterministic";
}

void check_ordered(const Request& r, const std::vector<Result>& results, bool valid) {
    const Args& a = r.args;
    const int reachable = static_cast<int>(std::min<uint64_t>(a.num_steps, 127));
    for (size_t v = 0; v < results.size(); ++v) {
        const Result& res = results[v];
        SCOPED_TRACE("value " + std::to_string(v));
        ASSERT_GE(res.reached_step, -1);
        ASSERT_LT(res.reached_step, reachable);
        if (res.step_count() == 0 && a.num_steps != 0) {
            // The excluded form.
            EXPECT_EQ(res.reached_step, -1);
            EXPECT_TRUE(res.step_times.empty());
            continue;
        }
        ASSERT_EQ(res.step_count(), a.num_steps);
        const int m = res.reached_step + 1;  // steps on the furthest path
        EXPECT_EQ(res.step_times.size(), static_cast<size_t>(std::max(m - 1, 0)));
        for (int i = 0; i < static_cast<int>(a.num_steps); ++i) {
            const auto list = res.step_uuids(static_cast<size_t>(i));
            if (i >= m) {
                EXPECT_TRUE(list.empty()) << "step " << i + 1 << " beyond the furthest";
                continue;
            }
            ASSERT_FALSE(list.empty());
            EXPECT_LE(list.size(), 10u);
            if (!valid) continue;
            for (const Uuid& u : list) {
                const Event& e = event_of(a, u);
                EXPECT_TRUE(lists_step(e, i + 1)) << "uuid in the list of a step its event does not list";
                if (a.breakdown_attribution_type.all_events) {
                    EXPECT_TRUE(e.breakdown == a.prop_vals[v]);
                }
            }
            if (a.breakdown_attribution_type.breakdown_step == static_cast<uint64_t>(i)) {
                EXPECT_TRUE(event_of(a, list.front()).breakdown == a.prop_vals[v]);
            }
        }
        if (!valid || m < 1) continue;
        // The path: times between its events, all within one window of its start.
        double span = 0.0;
        for (int i = 0; i + 1 < m; ++i) {
            const double d = event_of(a, res.step_uuids(static_cast<size_t>(i) + 1).front()).timestamp -
                             event_of(a, res.step_uuids(static_cast<size_t>(i)).front()).timestamp;
            EXPECT_EQ(res.step_times[static_cast<size_t>(i)], d);
            EXPECT_GE(d, 0.0);
            span += d;
        }
        EXPECT_LE(span, static_cast<double>(a.conversion_window_limit));
        EXPECT_NE(event_of(a, res.step_uuids(0).front()).timestamp, 0.0) << "a path started at time 0";
    }
}

void check_unordered(const Request& r, const std::vector<Result>& results, bool valid) {
    const Args& a = r.args;
    const int reachable = static_cast<int>(std::min<uint64_t>(a.num_steps, 127));
    for (size_t v = 0; v < results.size(); ++v) {
        const Result& res = results[v];
        SCOPED_TRACE("value " + std::to_string(v));
        ASSERT_GE(res.reached_step, -1);
        ASSERT_LT(res.reached_step, std::max(reachable, 0));
        ASSERT_EQ(res.step_count(), static_cast<size_t>(res.reached_step + 1));
        EXPECT_EQ(res.step_times.size(), static_cast<size_t>(std::max<int>(res.reached_step, 0)));
        std::vector<Uuid> seen;
        for (size_t k = 0; k < res.step_count(); ++k) {
            const auto list = res.step_uuids(k);
            ASSERT_EQ(list.size(), 1u);
            EXPECT_TRUE(std::find(seen.begin(), seen.end(), list[0]) == seen.end()) << "event counted twice";
            seen.push_back(list[0]);
        }
        if (!valid) continue;
        double span = 0.0;
        for (size_t i = 0; i < seen.size(); ++i) {
            const Event& e = event_of(a, seen[i]);
            EXPECT_TRUE(std::any_of(e.steps.begin(), e.steps.end(), [](int8_t s) { return s > 0; }));
            if (a.breakdown_attribution_type.all_events) {
                EXPECT_TRUE(e.breakdown == a.prop_vals[v]);
            }
            if (i == 0) continue;
            const double d = e.timestamp - event_of(a, seen[i - 1]).timestamp;
            EXPECT_EQ(res.step_times[i - 1], d);
            EXPECT_GE(d, 0.0) << "entries not in time order";
            span += d;
        }
        EXPECT_LE(span, static_cast<double>(a.conversion_window_limit));
    }
}

// Generates 3,000 requests (one in ten with step values out of range) and
// checks each answer; stops at the first request that fails.
void check_generated(uint64_t seed, bool unordered,
                     void (*check)(const Request&, const std::vector<Result>&, bool valid)) {
    Generator g(seed);
    for (int n = 0; n < 3000; ++n) {
        // Makes requests 9, 19, 29 and so on wild. Their answers are still checked for shape, but
        // valid is then false and the checks of meaning are skipped.
        const bool wild = n % 10 == 9;
        Request r = g.request(unordered, wild);
        auto results = run(r);
        SCOPED_TRACE("request " + std::to_string(n));
        check_common(r, results);
        check(r, results, !wild);
        if (::testing::Test::HasFailure()) return;
    }
}

TEST(StepsRandom, OrderedAnswersKeepTheirShapeAndMeaning) { check_generated(20261220, false, check_ordered); }

TEST(StepsRandom, UnorderedAnswersKeepTheirShapeAndMeaning) { check_generated(1220, true, check_unordered); }

// Beyond a few breakdown values the funnels hash them instead of comparing
// each event with each value, and with "all_events" group the events by value
// once per request: many values, repeated ones and every shape among them,
// must give the result that each value gives alone, in both funnels.
TEST(StepsRandom, ManyBreakdownValuesAnswerAsEachValueAlone) {
    std::vector<PropVal> many = funnels_test::many_values(kValues);
    Generator g(20261221);
    std::mt19937_64 rng(7);
    int checked = 0, reached = 0;
    for (int n = 0; checked < 600; ++n) {
        Request r = g.request(n % 2 == 1, false);
        if (!r.args.breakdown_attribution_type.reads_event_breakdowns()) continue;
        ++checked;
        funnels_test::spread_many_values(r.args, many, rng);
        SCOPED_TRACE("request " + std::to_string(n));

        const std::vector<Result> got = run(r);
        ASSERT_EQ(got.size(), r.args.prop_vals.size());
        for (size_t i = 0; i < got.size(); ++i) {
            Request alone = r;
            alone.args.prop_vals = {r.args.prop_vals[i]};
            const std::vector<Result> single = run(alone);
            ASSERT_EQ(single.size(), 1u);
            ASSERT_TRUE(same(single[0], got[i])) << "value " << i << " depends on the other values";
            reached += got[i].reached_step >= 0;
        }
    }
    EXPECT_GT(reached, 1000);
}

}  // namespace
