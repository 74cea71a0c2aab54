// The step funnels through the real binary: one request line per case, the
// exact answer line expected back.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/filter_process.h"

namespace {

using funnels_test::run_filter;

// One event; its UUID is U<n> for the n-th event of the case, 1-based.
struct Ev {
    // A double, since the table also uses fractions such as 0x1p-16. Time 0 is special in the
    // ordered funnel, where an event at 0 starts no path; the unordered funnel does enter it.
    double ts;
    // Steps count from 1. A negative number is an exclusion for that step, and an empty list means
    // the event matches no step, which resets a strict funnel. The order matters: the ordered
    // funnel tries the list from the back, so a lone event with {1, 2} reaches just step 1,
    // because step 2 is tried while step 1 is still missing.
    std::vector<int> steps;
    // The default lets cases that don't depend on the breakdown leave it out; it matches the "a"
    // most of them ask for in prop_vals. request_line puts it between quotes unescaped, so it must
    // not hold a quote or backslash.
    const char* breakdown = "a";
};

// One request and its expected answer. The fields stand in the order the table's brace
// initialisers use, so moving one means rewriting every row. request_line turns all but name and
// results into the input line.
struct Case {
    const char* name;
    // "unordered" picks the other funnel and "strict" adds the reset on unmatched events. The
    // match is exact: the row with "Strict" expects the same answer as a plain ordered one.
    const char* order;
    // Here steps count from 0, unlike in Ev::steps: "step_1" ties step 2 to the value. In the
    // step_1 row, value "a" has to pass over the step-2 event of "b" at 20 and take the one at 30,
    // which gives the times 20.0 and 10.0.
    const char* attribution;
    // Also fixes the shape of an ordered answer: a path that was not excluded has one UUID list
    // per step, empty for steps not reached. Unordered answers list only the steps reached.
    uint64_t num_steps;
    // In the unit of the timestamps, and inclusive: with 100, a step at 110 still belongs to a
    // start at 10 and one at 111 does not. In the unordered funnel, older entries leave as time
    // moves on: in the expiry row with ten steps, the event at 150 drops those at 10 to 40, and
    // the nine steps recorded before stay the answer, index 8.
    uint64_t window;
    // Pasted into the request as it stands, so it has to be a valid JSON array. Each value gets
    // its own entry in the answer, in this order; an empty array gives an empty result.
    const char* prop_vals;  // JSON
    std::vector<Ev> events;
    // An entry holds the index of the last step reached (from 0, or -1 for none), the value, the
    // times between steps and the UUID lists. For events at 10, 50 and 200 with window 100 that is
    // 1, "a", [40.0], since 200 - 10 exceeds the window. Ordered lists begin with the path's own
    // event, followed by at most 9 collected ones; unordered lists hold one UUID. An excluded
    // ordered path has [] in place of its lists.
    const char* results;  // the "result" array's content; "U<n>" stands for the n-th event's UUID
};

// The number is written in hex, so the tenth event's UUID ends in 0a, not 10. The 36 characters
// and the terminator fit the buffer.
std::string uuid_text(unsigned n) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "00000000-0000-0000-0000-%012x", n);
    return buf;
}

// Replaces every "U<n>" token (quotes included) by the n-th event's UUID.
std::string expand_uuids(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        // Skips the quote and the U, then runs over the digits. Taking all of them keeps "U1"
        // apart from "U11".
        size_t j = i + 2;
        while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
        // A token needs the opening quote with U, at least one digit and the closing quote;
        // anything else, such as the name "a", is copied byte by byte. The bound on j comes before
        // s[j] is read.
        if (s.compare(i, 2, "\"U") == 0 && j > i + 2 && j < s.size() && s[j] == '"') {
            out += "\"" + uuid_text(static_cast<unsigned>(std::stoul(s.substr(i + 2, j - i - 2)))) + "\"";
            // Resumes after the closing quote, which the replacement has already written.
            i = j + 1;
        } else {
            out += s[i++];
        }
    }
    return out;
}

std::string number(double v) {
    char buf[40];
    // 17 significant digits are enough for a double to be read back unchanged. Whole numbers come
    // out without a point (10), and small ones with an exponent: 0x1p-16 becomes
    // 1.52587890625e-05.
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

// Writes the request in object form, without a newline, which the callers add. The strings are
// inserted unescaped.
std::string request_line(const Case& c) {
    std::string line = "{\"num_steps\":" + std::to_string(c.num_steps) +
                       ",\"conversion_window_limit\":" + std::to_string(c.window) +
                       ",\"breakdown_attribution_type\":\"" + c.attribution + "\",\"funnel_order_type\":\"" + c.order +
                       "\",\"prop_vals\":" + c.prop_vals + ",\"value\":[";
    // Events go out in the order of the table, with no sorting, so a row can put time 500 before
    // time 10 to test exactly that.
    for (size_t i = 0; i < c.events.size(); ++i) {
        const Ev& e = c.events[i];
        if (i) line += ",";
        // Numbered from 1 to agree with the "U<n>" tokens in the results.
        line += "[" + number(e.ts) + ",\"" + uuid_text(static_cast<unsigned>(i + 1)) + "\",\"" + e.breakdown + "\",[";
        for (size_t j = 0; j < e.steps.size(); ++j) line += (j ? "," : "") + std::to_string(e.steps[j]);
        line += "]]";
    }
    return line + "]}";
}

std::vector<Ev> step1_events(int count) {
    std::vector<Ev> evs;
    // Times start at 1, because an event at time 0 would start no path in the ordered funnel.
    for (int t = 1; t <= count; ++t) evs.push_back({double(t), {1}});
    return evs;
}

// Takes the first list by value, so it can append to its own copy. Event numbers run on across the
// join: after step1_events(11), the added event is U12.
std::vector<Ev> with(std::vector<Ev> a, const std::vector<Ev>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The usual order of the rows; an event that matches no step leaves its path alone, unlike under
// "strict".
const char* kPlain = "ordered";
// Stands for an attribution that restricts no event by its breakdown, so every value sees all
// events. Rows in which the value matters name "step_N" or "all_events" instead.
const char* kAny = "first_touch";

// One case a line, as the table reads.

// clang-format off
const std::vector<Case> kCases = {
    // Ordered funnel: the window is measured from the path's step-1 event and inclusive.
    {"step 3 outside the window", kPlain, kAny, 3, 100, R"(["a"])", {{10, {1}}, {50, {2}}, {200, {3}}},
     R"([1,"a",[40.0],[["U1","U1"],["U2","U2"],[]]])"},
    {"difference equal to the window", kPlain, kAny, 3, 100, R"(["a"])", {{10, {1}}, {110, {2}}},
     R"([1,"a",[100.0],[["U1","U1"],["U2","U2"],[]]])"},
    {"difference one above the window", kPlain, kAny, 3, 100, R"(["a"])", {{10, {1}}, {111, {2}}},
     R"([0,"a",[],[["U1","U1"],[],[]]])"},
    {"earlier timestamp is inside the window", kPlain, kAny, 3, 100, R"(["a"])", {{500, {1}}, {10, {2}}},
     R"([1,"a",[-490.0],[["U1","U1"],["U2","U2"],[]]])"},
    {"newer step-1 event starts a newer path", kPlain, kAny, 3, 10, R"(["a"])", {{10, {1}}, {20, {1}}, {25, {2}}},
     R"([1,"a",[5.0],[["U2","U1","U2"],["U3","U3"],[]]])"},
    {"event at time 0 never starts a path", kPlain, kAny, 3, 100, R"(["a"])", {{0, {1}}, {10, {2}}},
     R"([-1,"a",[],[[],[],[]]])"},
    {"no step-1 event", kPlain, kAny, 3, 100, R"(["a"])", {{10, {2}}, {20, {3}}}, R"([-1,"a",[],[[],[],[]]])"},

    // Exclusions.
    {"exclusion inside the window blocks the path", kPlain, kAny, 3, 100, R"(["a"])",
     {{10, {1}}, {30, {-2}}, {40, {2}}}, R"([-1,"a",[],[]])"},
    {"clean newer path replaces the excluded one", kPlain, kAny, 3, 100, R"(["a"])",
     {{10, {1}}, {30, {-2}}, {40, {2}}, {50, {1}}, {60, {2}}},
     R"([1,"a",[10.0],[["U4","U1","U4"],["U5","U5"],[]]])"},
    {"exclusion marks the furthest path", kPlain, kAny, 3, 100, R"(["a"])", {{10, {1}}, {30, {-2}}},
     R"([-1,"a",[],[]])"},
    // The furthest path starts as the empty one at time 0, so an exclusion for
    // step 1 within one window of time 0 marks it.
    {"step-1 exclusion near time 0 marks the empty path", kPlain, kAny, 3, 100, R"(["a"])", {{10, {-1}}},
     R"([-1,"a",[],[]])"},
    {"step-1 exclusion later leaves it", kPlain, kAny, 3, 100, R"(["a"])", {{1000, {-1}}},
     R"([-1,"a",[],[[],[],[]]])"},
    {"exclusion after the step was reached", kPlain, kAny, 3, 100, R"(["a"])", {{10, {1}}, {20, {2}}, {30, {-2}}},
     R"([1,"a",[10.0],[["U1","U1"],["U2","U2"],[]]])"},
    {"exclusion outside the furthest path's window", kPlain, kAny, 3, 100, R"(["a"])",
     {{10, {1}}, {150, {1}}, {160, {-2}}}, R"([0,"a",[],[["U1","U1","U2"],[],[]]])"},

    // Strict ordering.
    {"strict: an unmatched event resets", "strict", kAny, 3, 100, R"(["a"])", {{10, {1}}, {15, {}}, {20, {2}}},
     R"([0,"a",[],[["U1","U1"],[],[]]])"},
    {"plain: an unmatched event changes nothing", kPlain, kAny, 3, 100, R"(["a"])", {{10, {1}}, {15, {}}, {20, {2}}},
     R"([1,"a",[10.0],[["U1","U1"],["U3","U3"],[]]])"},
    {"only exactly strict is strict", "Strict", kAny, 3, 100, R"(["a"])", {{10, {1}}, {15, {}}, {20, {2}}},
     R"([1,"a",[10.0],[["U1","U1"],["U3","U3"],[]]])"},
    {"strict: a reset step cannot be advanced from", "strict", kAny, 3, 100, R"(["a"])",
     {{10, {1}}, {20, {2}}, {30, {2}}}, R"([1,"a",[10.0],[["U1","U1"],["U2","U2"],[]]])"},
    {"strict: no reset from a run cut into copies", "strict", kAny, 3, 100, R"(["a"])",
     {{10, {1}}, {20, {2}}, {20, {}}, {30, {3}}},
     R"([2,"a",[10.0,10.0],[["U1","U1"],["U2","U2"],["U4","U4"]]])"},

    // Runs of equal timestamps.
    {"one event's steps are tried last to first", kPlain, kAny, 3, 100, R"(["a"])", {{10, {1, 2}}},
     R"([0,"a",[],[["U1","U1"],[],[]]])"},
    {"differing lists in a run: copies in step order", kPlain, kAny, 3, 100, R"(["a"])", {{10, {1}}, {10, {2}}},
     R"([1,"a",[0.0],[["U1","U1"],["U2","U2"],[]]])"},
    {"copies sorted by step, not by event", kPlain, kAny, 3, 100, R"(["a"])", {{10, {2}}, {10, {1}}},
     R"([1,"a",[0.0],[["U2","U2"],["U1","U1"],[]]])"},
    {"a copy cannot serve two steps of one path", kPlain, kAny, 3, 100, R"(["a"])", {{10, {1, 2}}, {10, {3}}},
     R"([0,"a",[],[["U1","U1"],[],[]]])"},
    {"identical lists in a run: each handled alone", kPlain, kAny, 3, 100, R"(["a"])", {{10, {1, 2}}, {10, {1, 2}}},
     R"([1,"a",[0.0],[["U1","U1"],["U2","U2"],[]]])"},
    {"identical exclusion lists in a run are not dropped", kPlain, kAny, 3, 100, R"(["a"])",
     {{10, {1}}, {20, {-2}}, {20, {-2}}, {30, {2}}}, R"([-1,"a",[],[]])"},
    {"strict: identical lists in a run reset after each", "strict", kAny, 3, 100, R"(["a"])",
     {{10, {1}}, {20, {}}, {20, {}}, {30, {2}}}, R"([0,"a",[],[["U1","U1"],[],[]]])"},

    // Stopping early and the UUID lists.
    {"nothing is collected after the last step", kPlain, kAny, 3, 100, R"(["a"])",
     {{10, {1}}, {20, {2}}, {30, {3}}, {40, {1}}},
     R"([2,"a",[10.0,10.0],[["U1","U1"],["U2","U2"],["U3","U3"]]])"},
    {"a negative start time does not stop the pass", kPlain, kAny, 3, 100, R"(["a"])",
     {{-10, {1}}, {20, {2}}, {30, {3}}, {40, {1}}},
     R"([2,"a",[30.0,10.0],[["U1","U1","U4"],["U2","U2"],["U3","U3"]]])"},
    {"at most 9 collected UUIDs per step", kPlain, kAny, 3, 100, R"(["a"])", with(step1_events(11), {{12, {2}}}),
     R"([1,"a",[1.0],[["U11","U1","U2","U3","U4","U5","U6","U7","U8","U9"],["U12","U12"],[]]])"},

    // Breakdown attribution.
    {"step_1: step 2 needs the value, steps 1 and 3 do not", kPlain, "step_1", 3, 100, R"(["a","b"])",
     {{10, {1}, "b"}, {20, {2}, "b"}, {30, {2}, "a"}, {40, {3}, "b"}},
     R"([2,"a",[20.0,10.0],[["U1","U1"],["U3","U3"],["U4","U4"]]],)"
     R"([2,"b",[10.0,20.0],[["U1","U1"],["U2","U2"],["U4","U4"]]])"},
    {"all_events: other values neither exclude, reset nor advance", "strict", "all_events", 3, 100, R"(["a","b"])",
     {{10, {1}, "a"}, {15, {-2}, "b"}, {20, {}, "b"}, {30, {2}, "a"}, {30, {3}, "b"}},
     R"([1,"a",[20.0],[["U1","U1"],["U4","U4"],[]]],[-1,"b",[],[[],[],[]]])"},

    // Without a value attribution every value sees every event: one answer under each name.
    {"every value gets the same path, in prop_vals order", kPlain, kAny, 3, 100, R"(["b",["a","c"],7])",
     {{10, {1}}, {20, {1}, "b"}, {50, {2}, "c"}},
     R"([1,"b",[30.0],[["U2","U1","U2"],["U3","U3"],[]]],)"
     R"([1,["a","c"],[30.0],[["U2","U1","U2"],["U3","U3"],[]]],)"
     R"([1,7,[30.0],[["U2","U1","U2"],["U3","U3"],[]]])"},
    {"unordered: every value gets the same answer, in prop_vals order", "unordered", "last_touch", 3, 100,
     R"(["b","a"])", {{10, {2}}, {20, {1}, "b"}}, R"([1,"b",[10.0],[["U1"],["U2"]]],[1,"a",[10.0],[["U1"],["U2"]]])"},

    // Unordered funnel.
    {"unordered: no events", "unordered", kAny, 3, 100, R"(["a"])", {}, R"([-1,"a",[],[]])"},
    {"unordered: no events of the value", "unordered", "all_events", 3, 100, R"(["z"])", {{10, {1}}},
     R"([-1,"z",[],[]])"},
    {"unordered: no values, no results", "unordered", kAny, 3, 100, "[]", {{10, {1}}}, ""},
    // More steps than the small-funnel fast path keeps in one block.
    {"unordered: ten steps in reverse order", "unordered", kAny, 10, 100, R"(["a"])",
     {{10, {10}}, {20, {9}}, {30, {8}}, {40, {7}}, {50, {6}}, {60, {5}}, {70, {4}}, {80, {3}}, {90, {2}}, {100, {1}}},
     R"([9,"a",[10.0,10.0,10.0,10.0,10.0,10.0,10.0,10.0,10.0],)"
     R"([["U1"],["U2"],["U3"],["U4"],["U5"],["U6"],["U7"],["U8"],["U9"],["U10"]]])"},
    {"unordered: ten steps, the first expires before the last arrives", "unordered", kAny, 10, 100, R"(["a"])",
     {{10, {1}}, {20, {2}}, {30, {3}}, {40, {4}}, {50, {5}}, {60, {6}}, {70, {7}}, {80, {8}}, {90, {9}}, {150, {10}}},
     R"([8,"a",[10.0,10.0,10.0,10.0,10.0,10.0,10.0,10.0],)"
     R"([["U1"],["U2"],["U3"],["U4"],["U5"],["U6"],["U7"],["U8"],["U9"]]])"},

    {"unordered: any order, recorded on the last event", "unordered", kAny, 3, 100, R"(["a"])",
     {{10, {2}}, {20, {1}}, {25, {3}}}, R"([2,"a",[10.0,5.0],[["U1"],["U2"],["U3"]]])"},
    {"unordered: entry exactly a window before stays", "unordered", kAny, 3, 100, R"(["a"])", {{10, {1}}, {110, {2}}},
     R"([1,"a",[100.0],[["U1"],["U2"]]])"},
    {"unordered: entry beyond the window leaves first", "unordered", kAny, 3, 100, R"(["a"])",
     {{10, {1}}, {111, {2}}}, R"([0,"a",[],[["U1"]]])"},
    {"unordered: goes to the step not yet entered", "unordered", kAny, 3, 100, R"(["a"])", {{10, {1}}, {20, {1, 2}}},
     R"([1,"a",[10.0],[["U1"],["U2"]]])"},
    {"unordered: goes to the step whose newest entry is older", "unordered", kAny, 3, 100, R"(["a"])",
     {{10, {2}}, {30, {1}}, {40, {2}}, {50, {1, 2}}, {135, {3}}}, R"([2,"a",[10.0,85.0],[["U3"],["U4"],["U5"]]])"},
    {"unordered: equal keys go to the step listed first", "unordered", kAny, 3, 100, R"(["a"])",
     {{10, {2, 1}}, {20, {2}}}, R"([0,"a",[],[["U1"]]])"},
    {"unordered: oldest entry of a step is reported", "unordered", kAny, 3, 100, R"(["a"])",
     {{10, {1}}, {20, {1}}, {30, {2}}}, R"([1,"a",[20.0],[["U1"],["U3"]]])"},
    {"unordered: exclusion keeps the recorded best", "unordered", kAny, 3, 100, R"(["a"])",
     {{10, {1}}, {20, {2}}, {200, {-1}}, {210, {1}}}, R"([1,"a",[10.0],[["U1"],["U2"]]])"},
    {"unordered: empty list clears unrecorded progress", "unordered", kAny, 3, 100, R"(["a"])",
     {{10, {1}}, {20, {2}}, {30, {}}, {40, {3}}}, R"([0,"a",[],[["U4"]]])"},
    {"unordered: an equal count later does not replace the best", "unordered", kAny, 3, 100, R"(["a"])",
     {{10, {1}}, {200, {1}}, {400, {2}}}, R"([0,"a",[],[["U1"]]])"},
    {"unordered: a full funnel is recorded before an exclusion clears it", "unordered", kAny, 3, 100, R"(["a"])",
     {{10, {1}}, {20, {2}}, {30, {3}}, {40, {}}}, R"([2,"a",[10.0,10.0],[["U1"],["U2"],["U3"]]])"},
    {"unordered: full funnel recorded at the next event", "unordered", kAny, 3, 100, R"(["a"])",
     {{10, {1}}, {20, {2}}, {30, {3}}, {40, {1}}, {50, {2}}},
     R"([2,"a",[10.0,10.0],[["U1"],["U2"],["U3"]]])"},
    {"unordered: equal first times in step order", "unordered", kAny, 3, 100, R"(["a"])", {{10, {2}}, {10, {1}}},
     R"([1,"a",[0.0],[["U2"],["U1"]]])"},
    {"unordered step_0: other values dropped while nothing is entered", "unordered", "step_0", 3, 100, R"(["a"])",
     {{10, {1}, "b"}, {20, {2}, "a"}, {30, {3}, "b"}}, R"([1,"a",[10.0],[["U2"],["U3"]]])"},
    {"unordered without step_: nothing dropped", "unordered", kAny, 3, 100, R"(["a"])",
     {{10, {1}, "b"}, {20, {2}, "a"}, {30, {3}, "b"}}, R"([2,"a",[10.0,10.0],[["U1"],["U2"],["U3"]]])"},
    {"unordered step_1: also drops events for an entered step", "unordered", "step_1", 3, 100, R"(["a"])",
     {{10, {1}, "a"}, {20, {1}, "b"}, {115, {2}, "a"}}, R"([0,"a",[],[["U1"]]])"},
    {"unordered: the same events without step_1", "unordered", kAny, 3, 100, R"(["a"])",
     {{10, {1}, "a"}, {20, {1}, "b"}, {115, {2}, "a"}}, R"([1,"a",[95.0],[["U2"],["U3"]]])"},
    {"unordered all_events: other values are invisible", "unordered", "all_events", 3, 100, R"(["a","b"])",
     {{10, {1}, "a"}, {20, {}, "b"}, {30, {2}, "a"}, {40, {3}, "b"}},
     R"([1,"a",[20.0],[["U1"],["U3"]]],[0,"b",[],[["U4"]]])"},
    {"step times of every magnitude keep the plain form", "unordered", kAny, 4, 100000000000000000, R"(["a"])",
     {{0, {1}, "a"}, {0x1p-16, {2}, "a"}, {600000 + 0x1p-16, {3}, "a"}, {1e16 + 600000, {4}, "a"}},
     R"([3,"a",[0.0000152587890625,600000.0,1e16],[["U1"],["U2"],["U3"],["U4"]]])"},
};
// clang-format on

TEST(StepFunnels, AnswersThroughTheBinary) {
    for (const Case& c : kCases) {
        // Failures in this loop all point at the same source lines, so the row's name is what
        // tells them apart.
        SCOPED_TRACE(c.name);
        const std::string line = request_line(c);
        // A separate run for each row, so nothing from one request can influence the next; the
        // test below covers the opposite.
        auto run = run_filter({"steps"}, line + "\n");
        EXPECT_EQ(run.status, 0) << run.err;
        // Compares the output byte for byte, which also fixes the number format (40.0, not 40),
        // the order of the entries and the single newline at the end.
        EXPECT_EQ(run.out, expand_uuids(std::string("{\"result\":[") + c.results + "]}\n")) << "request: " << line;
    }
}

// One process keeps its result records and their storage from line to line:
// each answer must still be the one its line gets alone, whatever came before
// (longer or shorter paths, more or fewer values, the other funnel).
TEST(StepFunnels, EarlierLinesLeaveNoTrace) {
    std::string input, expected;
    // Extends the input and the expected output together, so that the n-th answer belongs to the
    // n-th request.
    auto add = [&](const Case& c) {
        input += request_line(c) + "\n";
        expected += expand_uuids(std::string("{\"result\":[") + c.results + "]}\n");
    };
    for (const Case& c : kCases) add(c);
    // Backwards as well, so that each pair of neighbouring rows is met in both orders, for
    // instance a ten-step answer before a short one and after it. The last row runs twice in a
    // row. The index is tested before it is decremented, so the body sees size - 1 down to 0
    // without wrapping.
    for (size_t i = std::size(kCases); i-- > 0;) add(kCases[i]);
    // All requests go into a single run, which is what lets storage kept from one line reach the
    // next.
    auto run = run_filter({"steps"}, input);
    EXPECT_EQ(run.status, 0) << run.err;
    // One comparison of the whole output: a lost, added or changed answer anywhere makes it fail.
    EXPECT_EQ(run.out, expected);
}

}  // namespace
