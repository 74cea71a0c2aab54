// Generated trend requests (fixed seed) with few intervals, tied timestamps,
// exclusions, empty step lists and every attribution, checked against
// properties every answer must have, then sent through the real binary.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <random>
#include <set>
#include <sstream>

#include "request_fields.h"
#include "support/filter_process.h"
#include "support/many_values.h"
#include "trends.h"
#include "unordered_trends.h"

namespace {

using funnels::FunnelOrder;
using funnels::PropVal;
using funnels::Uuid;
using funnels::trends::Args;
using funnels::trends::Event;
using funnels::trends::ResultStruct;

// Both whole-set tests run this many requests, and the first one also demands that more than a
// third of them, 1000, yield at least one record.
constexpr int kRequests = 3000;

struct Request {
    Args args;
    // The words of the two settings, as the request's text gives them.
    std::string order, attribution;
};

// "a" appears both as text and as a one-element list, so a comparison that ignores the kind would
// mix them up. Generated events draw from the first three entries only, so the number 7 can be
// asked for without any generated event carrying it.
const std::vector<PropVal>& breakdown_pool() {
    static const std::vector<PropVal> pool = {
        PropVal{std::string("a")},
        PropVal{std::string("b")},
        PropVal{std::vector<std::string>{"a"}},
        PropVal{uint32_t{7}},
    };
    return pool;
}

// Writes the request number big-endian into bytes 0 to 3 and the event number into bytes 12 to 15:
// request 1, event 2 sets byte 3 to 1 and byte 15 to 2. Distinct pairs give distinct uuids, which
// lets check_answer trace a record back to a single event.
Uuid make_uuid(uint32_t request, uint32_t event) {
    Uuid u;
    for (int i = 0; i < 4; ++i) {
        u.bytes[i] = static_cast<uint8_t>(request >> (24 - 8 * i));
        u.bytes[12 + i] = static_cast<uint8_t>(event >> (24 - 8 * i));
    }
    u.bytes[6] = 0x4f;
    return u;
}

class Generator {
  public:
    // Events fall into up to `intervals` intervals.
    explicit Generator(uint64_t seed, uint64_t intervals = 4) : rng_(seed), intervals_(intervals) {}

    Request next(uint32_t serial) {
        static const char* const kOrders[] = {"ordered", "strict", "unordered"};
        static const char* const kAttributions[] = {"all_events", "first_touch", "step_0", "step_1", "step_2"};
        static const uint64_t kWindows[] = {0, 3, 10, 30, 1000};

        Request r;
        Args& a = r.args;
        r.order = kOrders[pick(3)];
        a.funnel_order_type = funnels::decode_funnel_order(r.order);
        bool unordered = a.funnel_order_type == FunnelOrder::Unordered;
        a.num_steps = 1 + pick(4);
        a.from_step = pick(a.num_steps + 2);
        a.to_step = pick(a.num_steps + (unordered ? 2 : 1));
        a.conversion_window_limit = kWindows[pick(5)];
        r.attribution = kAttributions[pick(5)];
        a.breakdown_attribution_type = funnels::decode_attribution(r.attribution);

        std::vector<PropVal> pool = breakdown_pool();
        std::shuffle(pool.begin(), pool.end(), rng_);
        pool.resize(pick(4));
        a.prop_vals = pool;

        size_t events = pick(26);
        for (uint32_t i = 0; i < events; ++i) {
            Event e;
            // Half-unit steps over a short range: many ties, exact arithmetic.
            e.timestamp = static_cast<double>(pick(80)) / 2.0;
            e.interval_start = 100 * pick(intervals_);
            e.uuid = make_uuid(serial, i);
            e.breakdown = breakdown_pool()[pick(3)];
            e.steps = unordered ? unordered_steps(a.num_steps) : ordered_steps(a.num_steps);
            a.value.push_back(std::move(e));
        }
        return r;
    }

  private:
    // Uniform over 0 to n - 1. n must be at least 1, because 0 would wrap n - 1 round to the
    // largest uint64_t and open the full range.
    uint64_t pick(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }

    // Gives 0 to 3 entries of size 1 to n, each negated with a chance of one in four, so a single
    // event can mix signs and repeat a step.
    std::vector<int8_t> ordered_steps(uint64_t n) {
        std::vector<int8_t> steps(pick(4));
        for (int8_t& s : steps) {
            auto k = static_cast<int8_t>(1 + pick(n));
            s = pick(4) == 0 ? static_cast<int8_t>(-k) : k;
        }
        return steps;
    }

    // Unlike ordered_steps, this never mixes signs within an event: about one event in six is an
    // exclusion, and the rest hold 1 to 3 positive steps, possibly repeated.
    std::vector<int8_t> unordered_steps(uint64_t n) {
        if (pick(6) == 0) {  // exclusion event: empty or all negative
            std::vector<int8_t> steps(pick(3));
            for (int8_t& s : steps) s = static_cast<int8_t>(-1 - static_cast<int>(pick(5)));
            return steps;
        }
        std::vector<int8_t> steps(1 + pick(3));
        for (int8_t& s : steps) s = static_cast<int8_t>(1 + pick(n));
        return steps;
    }

    std::mt19937_64 rng_;
    uint64_t intervals_;
};

std::vector<ResultStruct> compute(const Request& r) {
    // Kept from request to request, as the filter keeps them, so that the
    // answers also show that no state leaks from one request to the next.
    static funnels::trends::OrderedFunnel ordered;
    static funnels::unordered_trends::Funnel unordered;
    std::vector<ResultStruct> out;
    if (r.args.funnel_order_type == FunnelOrder::Unordered) unordered.calculate_funnel_from_user_events(r.args, out);
    else ordered.calculate_funnel_from_user_events(r.args, out);
    return out;
}

// The four-iterator form of std::equal also compares lengths, so an answer that is merely a prefix
// of the other does not pass.
bool same(const std::vector<ResultStruct>& x, const std::vector<ResultStruct>& y) {
    return std::equal(x.begin(), x.end(), y.begin(), y.end(), [](const ResultStruct& a, const ResultStruct& b) {
        return a.interval_start == b.interval_start && a.outcome == b.outcome && a.breakdown == b.breakdown &&
               a.uuid == b.uuid;
    });
}

// --- JSON text of requests and answers, for the trace and the process run ---

void put_prop(std::ostream& os, const PropVal& p) {
    switch (p.kind()) {
        case PropVal::Kind::Text: os << '"' << p.text() << '"'; break;
        case PropVal::Kind::List:
            os << '[';
            for (size_t i = 0; i < p.list().size(); ++i) os << (i ? "," : "") << '"' << p.list()[i] << '"';
            os << ']';
            break;
        case PropVal::Kind::Number: os << p.number(); break;
    }
}

void put_uuid(std::ostream& os, const Uuid& u) {
    static const char* hex = "0123456789abcdef";
    os << '"';
    for (size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) os << '-';
        os << hex[u.bytes[i] >> 4] << hex[u.bytes[i] & 15];
    }
    os << '"';
}

std::string request_json(const Request& r) {
    const Args& a = r.args;
    std::ostringstream os;
    os << R"({"from_step":)" << a.from_step << R"(,"to_step":)" << a.to_step << R"(,"num_steps":)" << a.num_steps
       << R"(,"conversion_window_limit":)" << a.conversion_window_limit << R"(,"breakdown_attribution_type":")"
       << r.attribution << R"(","funnel_order_type":")" << r.order << R"(","prop_vals":[)";
    for (size_t i = 0; i < a.prop_vals.size(); ++i) {
        if (i) os << ',';
        put_prop(os, a.prop_vals[i]);
    }
    os << R"(],"value":[)";
    for (size_t i = 0; i < a.value.size(); ++i) {
        const Event& e = a.value[i];
        char ts[32];
        *std::to_chars(ts, ts + sizeof ts, e.timestamp).ptr = '\0';
        os << (i ? "," : "") << '[' << ts << ",\"" << e.interval_start << "\",";
        put_uuid(os, e.uuid);
        os << ',';
        put_prop(os, e.breakdown);
        os << ",[";
        for (size_t j = 0; j < e.steps.size(); ++j) os << (j ? "," : "") << int(e.steps[j]);
        os << "]]";
    }
    os << "]}";
    return os.str();
}

// Compared with the binary's output as exact text, so field order and spacing count. Intervals are
// bare numbers here, though request_json quotes them.
std::string answer_json(const std::vector<ResultStruct>& records) {
    std::ostringstream os;
    os << R"({"result":[)";
    for (size_t i = 0; i < records.size(); ++i) {
        const ResultStruct& r = records[i];
        os << (i ? "," : "") << '[' << r.interval_start << ',' << int(r.outcome) << ',';
        put_prop(os, r.breakdown);
        os << ',';
        put_uuid(os, r.uuid);
        os << ']';
    }
    os << "]}";
    return os.str();
}

// --- properties of one answer ---

bool has_value(const Event& e, auto pred) { return std::any_of(e.steps.begin(), e.steps.end(), pred); }

void check_answer(const Request& r, const std::vector<ResultStruct>& got) {
    const Args& a = r.args;
    const bool unordered = a.funnel_order_type == FunnelOrder::Unordered;
    const bool all_events = a.breakdown_attribution_type.all_events;

    size_t group = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        const ResultStruct& rec = got[i];
        ASSERT_TRUE(rec.outcome == 1 || rec.outcome == -1) << "record " << i;

        // Breakdown values come grouped, in the order of prop_vals.
        auto pos = std::find(a.prop_vals.begin(), a.prop_vals.end(), rec.breakdown);
        ASSERT_NE(pos, a.prop_vals.end()) << "record " << i << " has a breakdown not asked for";
        size_t g = static_cast<size_t>(pos - a.prop_vals.begin());
        ASSERT_GE(g, group) << "record " << i << " is out of breakdown order";
        if (i > 0 && g == group) {
            ASSERT_LT(got[i - 1].interval_start, rec.interval_start)
                << "records " << i - 1 << "," << i << ": not one per interval in ascending order";
        }
        group = g;

        // The uuid names an event the value saw; the interval is one a funnel was opened in.
        auto seen = [&](const Event& e) { return !all_events || e.breakdown == rec.breakdown; };
        const Event* by_uuid = nullptr;
        for (const Event& e : a.value)
            if (e.uuid == rec.uuid && seen(e)) by_uuid = &e;
        ASSERT_NE(by_uuid, nullptr) << "record " << i << " names an event the breakdown value did not see";
        bool opened = std::any_of(a.value.begin(), a.value.end(), [&](const Event& e) {
            if (!seen(e) || e.interval_start != rec.interval_start) return false;
            return unordered ? has_value(e, [](int8_t s) { return s >= 0; })
                             : has_value(e, [](int8_t s) { return s == 1 || s == -1; });
        });
        ASSERT_TRUE(opened) << "record " << i << " is for an interval no funnel was opened in";

        if (unordered) {
            // An attempt counts at least one step and at most num_steps.
            if (rec.outcome == 1) {
                EXPECT_LE(a.to_step, a.num_steps) << "record " << i;
            } else {
                EXPECT_GT(a.to_step, 1u) << "record " << i;
            }
            EXPECT_LE(a.from_step, a.num_steps) << "record " << i;
        } else if (rec.outcome == 1) {
            EXPECT_GE(a.to_step, 1u) << "record " << i;
            EXPECT_TRUE(has_value(*by_uuid, [](int8_t s) { return s >= 2; }))
                << "record " << i << ": converted by an event that advances no step";
        } else {
            // The furthest-step event lists a step at least as far as from_step.
            EXPECT_TRUE(
                has_value(*by_uuid, [&](int8_t s) { return static_cast<uint64_t>(s < 0 ? -s : s) >= a.from_step; }))
                << "record " << i;
        }
    }
}

// Keeps the records in their original order, so the result can be compared directly with an answer
// computed for that value alone.
std::vector<ResultStruct> group_of(const std::vector<ResultStruct>& all, const PropVal& v) {
    std::vector<ResultStruct> out;
    for (const ResultStruct& r : all)
        if (r.breakdown == v) out.push_back(r);
    return out;
}

// Seeds a new generator on each call, so the property test and the binary test work on the same
// requests.
std::vector<Request> generate_all() {
    Generator gen(20261220);
    std::vector<Request> out;
    for (int i = 0; i < kRequests; ++i) out.push_back(gen.next(static_cast<uint32_t>(i)));
    return out;
}

TEST(TrendsRandom, AnswersKeepTheirPropertiesAndAreDeterministic) {
    int with_records = 0;
    for (const Request& r : generate_all()) {
        SCOPED_TRACE(request_json(r));
        std::vector<ResultStruct> got = compute(r);
        if (!got.empty()) ++with_records;
        ASSERT_NO_FATAL_FAILURE(check_answer(r, got));
        ASSERT_TRUE(same(got, compute(r))) << "a second run gave another answer";

        for (const PropVal& v : r.args.prop_vals) {
            // Each breakdown value is computed on its own: alone it gives the same records.
            Request alone = r;
            alone.args.prop_vals = {v};
            ASSERT_TRUE(same(group_of(got, v), compute(alone))) << "breakdown values influence each other";

            // "all_events" is the plain funnel over that value's own events.
            if (r.args.breakdown_attribution_type.all_events) {
                alone.args.breakdown_attribution_type = {};
                std::erase_if(alone.args.value, [&](const Event& e) { return !(e.breakdown == v); });
                ASSERT_TRUE(same(group_of(got, v), compute(alone))) << "all_events sees other values' events";
            }
        }
    }
    // The generator must exercise the funnels, not just produce empty answers.
    EXPECT_GT(with_records, kRequests / 3);
}

// Beyond a few breakdown values the funnels hash them instead of comparing
// each event with each value, and with "all_events" group the events by value
// once per request: many values, repeated ones and every shape among them,
// must give the records that each value gives alone, in every funnel. With
// many intervals a value's few attempts are reported without a walk over all.
TEST(TrendsRandom, ManyBreakdownValuesAnswerAsEachValueAlone) {
    Generator gen(20261221, 60);
    std::mt19937_64 rng(7);
    std::vector<PropVal> many = funnels_test::many_values(breakdown_pool());
    int checked = 0, with_records = 0;
    for (uint32_t serial = 0; checked < 600; ++serial) {
        Request r = gen.next(serial);
        if (!r.args.breakdown_attribution_type.reads_event_breakdowns()) continue;
        ++checked;
        funnels_test::spread_many_values(r.args, many, rng);
        SCOPED_TRACE(request_json(r));

        std::vector<ResultStruct> one_by_one;
        for (const PropVal& v : r.args.prop_vals) {
            Request alone = r;
            alone.args.prop_vals = {v};
            for (ResultStruct& rec : compute(alone)) one_by_one.push_back(rec);
        }
        const std::vector<ResultStruct> got = compute(r);
        with_records += !got.empty();
        ASSERT_TRUE(same(got, one_by_one));
    }
    EXPECT_GT(with_records, 200);
}

TEST(TrendsRandom, BinaryAnswersAsTheFunnelsCompute) {
    std::string input, expected;
    for (const Request& r : generate_all()) {
        input += request_json(r) + "\n";
        expected += answer_json(compute(r)) + "\n";
    }
    funnels_test::FilterRun run = funnels_test::run_filter({"trends"}, input);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    // Compare line by line so a failure shows the first differing request.
    std::istringstream in(input), want(expected), got(run.out);
    std::string req, w, g;
    for (int line = 1; std::getline(in, req); ++line) {
        std::getline(want, w);
        ASSERT_TRUE(std::getline(got, g)) << "no answer for line " << line;
        ASSERT_EQ(g, w) << "line " << line << ": " << req;
    }
    EXPECT_FALSE(std::getline(got, g)) << "more answers than requests";
}

}  // namespace
