// Trend funnels end to end: request lines through `funnels trends`, answer
// lines compared exactly.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/filter_process.h"

namespace {

// Checks the funnel answers against a table of small cases. Each case gives settings, events and
// the records they must yield; helpers turn these into a request line and the exact answer line.
// The test joins all requests into one input, runs a single child process over it, and then walks
// the actual and expected output side by side, line by line. Cases are matched to answers by
// position alone, so there must be exactly one answer line for each request, in table order.
struct Settings {
    // The lowest step count that is reported: with 2 here, a lone step-1 event yields no record.
    // Cases set these fields by designated initializers, which must follow the order of
    // declaration, so a new field has to be placed with that in mind.
    uint64_t from_step = 1;
    // Reaching this step counts as converted. With 1 here, a single step-1 event already gives
    // outcome 1.
    uint64_t to_step = 2;
    uint64_t num_steps = 2;
    // In the same unit as the event timestamps, and inclusive: after an entry at 10, an event at
    // 110 still converts, while one at 111 is too late.
    uint64_t window = 100;
    // Written between quotation marks as it stands, like the order below, so neither may need
    // escaping.
    const char* attribution = "first_touch";
    const char* order = "ordered";
    // Raw JSON text, unlike the two fields above, so that a case can mix shapes, as in
    // ["V",["W"],7]. Records come back grouped by value in this order.
    const char* prop_vals = R"(["V"])";
};

// Cases fill this by position, so {10, 1000, "[1]"} means time 10, interval 1000, step 1.
// Reordering the fields would change what the rows mean.
struct Ev {
    // Also serves as the event's identity through uuid_at, so events within one case need
    // different timestamps for the expected uuid to be unambiguous.
    int timestamp;
    uint64_t interval;
    // A positive number enters that step. In these cases -2 and -3 act as exclusions, whereas -1
    // enters like 1. In the strict and unordered cases an empty list has an effect as well: it
    // clears what was entered so far.
    const char* steps;  // JSON array text
    // The inner quotation marks belong to the JSON text. The default equals the single default
    // entry of prop_vals, so plain rows need not mention a breakdown.
    const char* breakdown = R"("V")";
};

// Event ids end in their timestamp, so answers read as "the event at 60".
std::string uuid_at(int timestamp) {
    // The fixed part takes 24 characters and the padded number 12, which with the terminator is 37
    // of the 40 bytes. Time 60 ends in 000000000060.
    char buf[40];
    std::snprintf(buf, sizeof buf, "00000000-0000-0000-0000-%012d", timestamp);
    return buf;
}

// Returns the line without its line feed, which the test adds; the same text is printed when a
// case fails.
std::string request(const Settings& s, const std::vector<Ev>& events) {
    std::string out = "{\"from_step\":" + std::to_string(s.from_step) + ",\"to_step\":" + std::to_string(s.to_step) +
                      ",\"num_steps\":" + std::to_string(s.num_steps) +
                      ",\"conversion_window_limit\":" + std::to_string(s.window) +
                      ",\"breakdown_attribution_type\":\"" + s.attribution + "\",\"funnel_order_type\":\"" + s.order +
                      "\",\"prop_vals\":" + s.prop_vals + ",\"value\":[";
    for (size_t i = 0; i < events.size(); ++i) {
        // The interval is sent as a quoted string, although the expected records carry it as a
        // bare number.
        const Ev& e = events[i];
        out += (i ? "," : "") + std::string("{\"timestamp\":") + std::to_string(e.timestamp) +
               ",\"interval_start\":\"" + std::to_string(e.interval) + "\",\"uuid\":\"" + uuid_at(e.timestamp) +
               "\",\"breakdown\":" + e.breakdown + ",\"steps\":" + e.steps + "}";
    }
    return out + "]}";
}

// One answer record: [interval, outcome, breakdown, uuid of the event at `at`].
std::string rec(uint64_t interval, int outcome, int at, const char* breakdown = R"("V")") {
    // Outcome 1 stands for converted and -1 for not converted. rec(1000, 1, 60) gives
    // [1000,1,"V","00000000-0000-0000-0000-000000000060"]. The event named need not belong to the
    // interval: in the unordered cases, an entry that leaves the window is noted with the event
    // that pushed it out.
    return "[" + std::to_string(interval) + "," + std::to_string(outcome) + "," + breakdown + ",\"" + uuid_at(at) +
           "\"]";
}

// Must match the binary's output byte for byte, so it holds no blanks. No records gives
// {"result":[]}, which is still a full answer line.
std::string answer(const std::vector<std::string>& records) {
    std::string out = "{\"result\":[";
    for (size_t i = 0; i < records.size(); ++i) out += (i ? "," : "") + records[i];
    return out + "]}";
}

// A row reads name, settings, events, expected records. Empty braces for the settings take every
// default, and the name appears only in failure messages.
struct Case {
    const char* name;
    Settings settings;
    std::vector<Ev> events;
    // Order counts, since the whole line is compared as text: by prop_vals entry first, then by
    // interval.
    std::vector<std::string> expected;
};

// Fields not named keep their defaults, so these three share window 100, from_step 1 and the
// single value V. A three-step case needs both to_step and num_steps raised.
const Settings kStrict3{.to_step = 3, .num_steps = 3, .order = "strict"};
const Settings kOrdered3{.to_step = 3, .num_steps = 3};
const Settings kUnordered{.order = "unordered"};

// Three attempts of V in intervals 900, 100 and 500, in that order of time,
// among 22 more intervals that only W's events open.
std::vector<Ev> few_intervals_among_many() {
    // The intervals are out of order in time, so records left in order of arrival would fail the
    // comparison. The events lie more than 100 apart, so no entry is still in the window when the
    // next arrives.
    std::vector<Ev> events = {{10, 900, "[1]"}, {500, 100, "[1]"}, {1000, 500, "[1]"}};
    // W's events run from time 2000 to 6200 in intervals 1001 to 1022. Under all_events V must not
    // see them, so V's answer holds three records out of 25 intervals. The cast avoids a narrowing
    // conversion inside the braces.
    for (int i = 0; i < 22; ++i) events.push_back({2000 + 200 * i, 1001 + static_cast<uint64_t>(i), "[1]", R"("W")"});
    return events;
}

// Built on the first call and then shared, so the test's two passes see the same rows in the same
// order. A typical row: step 1 at 10 and step 2 at 200 are 190 apart, over the window of 100, so
// the entry stays unconverted and the record names the event at 10. A row is added by writing it
// into the table; nothing else counts or indexes them.
const std::vector<Case>& cases() {
    // One case a line, as the table reads.
    // clang-format off
    static const std::vector<Case> table = {
        // Ordered and strict funnel: two steps, window 100, interval 1000 unless given.
        {"ordered: step 2 inside the window converts", {}, {{10, 1000, "[1]"}, {60, 1000, "[2]"}}, {rec(1000, 1, 60)}},
        {"ordered: the window is inclusive", {}, {{10, 1000, "[1]"}, {110, 1000, "[2]"}}, {rec(1000, 1, 110)}},
        {"ordered: step 2 outside the window leaves the entry unconverted",
         {}, {{10, 1000, "[1]"}, {200, 1000, "[2]"}}, {rec(1000, -1, 10)}},
        {"ordered: a later step-1 event moves the entry", {},
         {{10, 1000, "[1]"}, {150, 1000, "[1]"}, {200, 1000, "[2]"}}, {rec(1000, 1, 200)}},
        {"ordered: -1 enters like 1", {}, {{10, 1000, "[-1]"}, {60, 1000, "[2]"}}, {rec(1000, 1, 60)}},
        {"ordered: one event never serves as two consecutive steps", {}, {{10, 1000, "[1,2]"}}, {rec(1000, -1, 10)}},
        {"ordered: below from_step nothing is reported", {.from_step = 2}, {{10, 1000, "[1]"}}, {}},
        {"ordered: an exclusion after the furthest step hides the interval", {},
         {{10, 1000, "[1]"}, {20, 1000, "[-2]"}}, {}},
        {"ordered: an excluded interval at step 1 restarts fresh on step 1", {},
         {{10, 1000, "[1]"}, {20, 1000, "[-2]"}, {30, 1000, "[1]"}}, {rec(1000, -1, 30)}},
        {"ordered: reaching the excluded step again clears the exclusion", kOrdered3,
         {{10, 1000, "[1]"}, {20, 1000, "[2]"}, {30, 1000, "[-3]"}, {40, 1000, "[1]"}, {50, 1000, "[2]"}},
         {rec(1000, -1, 50)}},
        {"ordered: a step reached after an exclusion suppresses every unconverted record", {},
         {{10, 1000, "[1]"}, {20, 1000, "[-2]"}, {30, 1000, "[2]"}}, {}},
        {"ordered: the suppression spares converted intervals only", {},
         {{10, 1000, "[1]"}, {20, 1000, "[-2]"}, {25, 3000, "[1]"}, {30, 1000, "[2]"}, {200, 2000, "[1]"}},
         {rec(3000, 1, 30)}},
        {"ordered: one event converts every interval it completes", {},
         {{10, 1000, "[1]"}, {20, 2000, "[1]"}, {30, 2000, "[2]"}}, {rec(1000, 1, 30), rec(2000, 1, 30)}},
        {"ordered: a converted interval is closed for good", {},
         {{10, 1000, "[1]"}, {60, 1000, "[2]"}, {70, 1000, "[1]"}, {80, 1000, "[2]"}}, {rec(1000, 1, 60)}},
        {"ordered: a step that has moved on is not entered again", kOrdered3,
         {{10, 1000, "[1]"}, {20, 1000, "[2]"}, {30, 1000, "[-3]"}, {40, 1000, "[2]"}}, {}},
        {"ordered: the entry time is carried forward to later steps", kOrdered3,
         {{10, 1000, "[1]"}, {20, 1000, "[2]"}, {30, 1000, "[1]"}, {40, 1000, "[3]"}}, {rec(1000, 1, 40)}},
        {"strict: an event clears the steps it does not belong to", kStrict3,
         {{10, 1000, "[1]"}, {20, 1000, "[2]"}, {30, 1000, "[1]"}, {40, 1000, "[3]"}}, {rec(1000, -1, 20)}},
        {"strict: an empty step list clears every step", {.order = "strict"},
         {{10, 1000, "[1]"}, {20, 1000, "[]"}, {30, 1000, "[2]"}}, {rec(1000, -1, 10)}},
        {"ordered: records of one value are sorted by interval", {},
         {{10, 3000, "[1]"}, {20, 1000, "[1]"}, {30, 2000, "[1]"}},
         {rec(1000, -1, 20), rec(2000, -1, 30), rec(3000, -1, 10)}},
        {"ordered: step_0 ignores a step-1 event of another breakdown", {.attribution = "step_0"},
         {{10, 1000, "[1]", R"("W")"}}, {}},
        {"ordered: step_1 ignores a step-2 event of another breakdown", {.attribution = "step_1"},
         {{10, 1000, "[1]"}, {60, 1000, "[2]", R"("W")"}}, {rec(1000, -1, 10)}},
        {"ordered: all_events lets each value see only its own events",
         {.attribution = "all_events", .prop_vals = R"(["V","W"])"},
         {{10, 1000, "[1]"}, {30, 1000, "[2]", R"("W")"}, {60, 1000, "[2]"}}, {rec(1000, 1, 60)}},
        {"ordered: without all_events every value sees every event, in prop_vals order",
         {.prop_vals = R"(["V",["W"],7])"},
         {{10, 1000, "[1]"}, {30, 1000, "[2]", R"("W")"}, {60, 1000, "[2]"}},
         {rec(1000, 1, 30), rec(1000, 1, 30, R"(["W"])"), rec(1000, 1, 30, "7")}},
        {"ordered: no breakdown values, no records", {.prop_vals = "[]"}, {{10, 1000, "[1]"}, {60, 1000, "[2]"}}, {}},

        // Unordered funnel: two steps, window 100.
        {"unordered: both steps in the window convert, noted at the end", kUnordered,
         {{10, 0, "[1]"}, {50, 0, "[2]"}}, {rec(0, 1, 50)}},
        {"unordered: a step leaving the window notes its interval with the current event", kUnordered,
         {{10, 0, "[1]"}, {150, 100, "[2]"}}, {rec(0, -1, 150), rec(100, -1, 150)}},
        {"unordered: an entry exactly one window old stays", kUnordered, {{10, 0, "[1]"}, {110, 0, "[2]"}},
         {rec(0, 1, 110)}},
        {"unordered: an entry just over one window old leaves", kUnordered, {{10, 0, "[1]"}, {111, 0, "[2]"}},
         {rec(0, -1, 111)}},
        {"unordered: a count below from_step is not reported", {.from_step = 2, .order = "unordered"},
         {{10, 0, "[1]"}}, {}},
        {"unordered: a count equal to to_step converts", {.to_step = 1, .order = "unordered"}, {{10, 0, "[1]"}},
         {rec(0, 1, 10)}},
        {"unordered: an equal count later in the interval keeps the first uuid", kUnordered,
         {{10, 0, "[1]"}, {200, 0, "[1]"}, {400, 0, "[1]"}}, {rec(0, -1, 200)}},
        {"unordered: a larger count later in the interval replaces it", kUnordered,
         {{10, 0, "[1]"}, {200, 0, "[1]"}, {250, 0, "[2]"}}, {rec(0, 1, 250)}},
        {"unordered: once every step is entered the oldest leaves whatever the window", kUnordered,
         {{10, 0, "[1]"}, {20, 0, "[2]"}, {30, 100, "[1]"}, {40, 100, "[2]"}}, {rec(0, 1, 30), rec(100, 1, 40)}},
        {"unordered: an exclusion clears the queues and keeps noted intervals", kUnordered,
         {{10, 0, "[1]"}, {200, 100, "[1]"}, {210, 100, "[-2]"}, {220, 100, "[2]"}},
         {rec(0, -1, 200), rec(100, -1, 220)}},
        {"unordered: an empty step list excludes too", kUnordered,
         {{10, 0, "[1]"}, {200, 100, "[1]"}, {210, 100, "[]"}, {220, 100, "[2]"}},
         {rec(0, -1, 200), rec(100, -1, 220)}},
        {"unordered: the step with the oldest newest entry is chosen", kUnordered,
         {{10, 0, "[1]"}, {20, 0, "[1,2]"}}, {rec(0, 1, 20)}},
        {"unordered: on equal keys the first listed step is chosen", kUnordered,
         {{10, 0, "[2,1]"}, {20, 0, "[2]"}}, {rec(0, -1, 20)}},
        {"unordered: step_0 drops other breakdowns while no step is entered",
         {.attribution = "step_0", .order = "unordered"}, {{10, 0, "[1]", R"("W")"}, {20, 0, "[2]"}},
         {rec(0, -1, 20)}},
        {"unordered: no candidate events for a value, no records",
         {.attribution = "all_events", .order = "unordered"}, {{10, 0, "[1]", R"("W")"}}, {}},
        {"unordered: all_events with two values, in prop_vals order",
         {.attribution = "all_events", .order = "unordered", .prop_vals = R"(["W","V"])"},
         {{10, 0, "[1]"}, {20, 0, "[2]", R"("W")"}}, {rec(0, -1, 20, R"("W")"), rec(0, -1, 10)}},
        {"unordered: without all_events every value gets the same records, in prop_vals order",
         {.order = "unordered", .prop_vals = R"(["W",["V"]])"},
         {{10, 0, "[1]"}, {20, 0, "[2]", R"("W")"}, {300, 5, "[1]"}},
         {rec(0, 1, 300, R"("W")"), rec(5, -1, 300, R"("W")"), rec(0, 1, 300, R"(["V"])"), rec(5, -1, 300, R"(["V"])")}},
        {"unordered: no breakdown values, no records", {.order = "unordered", .prop_vals = "[]"},
         {{10, 0, "[1]"}}, {}},
        {"unordered: all_events, a value's few intervals among many still come in interval order",
         {.attribution = "all_events", .order = "unordered"}, few_intervals_among_many(),
         {rec(100, -1, 1000), rec(500, -1, 1000), rec(900, -1, 500)}},
        {"ordered: the same in the ordered funnel", {.attribution = "all_events"}, few_intervals_among_many(),
         {rec(100, -1, 500), rec(500, -1, 1000), rec(900, -1, 10)}},
    };
    // clang-format on
    return table;
}

TEST(TrendsCases, EveryCaseAnswersExactly) {
    // Both strings grow in the same loop, so line n of one belongs to line n of the other.
    std::string input, expected;
    for (const Case& c : cases()) {
        input += request(c.settings, c.events) + "\n";
        expected += answer(c.expected) + "\n";
    }
    // One process for the whole table; the answers come back in request order.
    funnels_test::FilterRun run = funnels_test::run_filter({"trends"}, input);
    // Stops here on a failed run, since its output would only produce misleading mismatches. The
    // child's standard error is shown as the reason.
    ASSERT_EQ(run.status, 0) << run.err;
    // Start of the current line in the actual and in the expected output; the two advance
    // together, once per case.
    size_t pos = 0, want_pos = 0;
    for (const Case& c : cases()) {
        size_t end = run.out.find('\n', pos), want_end = expected.find('\n', want_pos);
        // Has to stop the test: with no line feed found, end + 1 would wrap round to 0 and the
        // next case would be compared with the first answer again.
        ASSERT_NE(end, std::string::npos) << c.name << ": no answer";
        // Only records the failure and goes on, so one run reports every case that differs. The
        // line feeds keep later cases aligned even when this answer has the wrong length.
        EXPECT_EQ(run.out.substr(pos, end - pos), expected.substr(want_pos, want_end - want_pos))
            << c.name << "\nrequest: " << request(c.settings, c.events);
        pos = end + 1;
        want_pos = want_end + 1;
    }
    // After the last case pos stands just past its line feed, so any further byte of output, even
    // an unfinished line, fails here.
    EXPECT_EQ(pos, run.out.size()) << "more answers than requests";
}

}  // namespace
