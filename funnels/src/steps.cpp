// The ordered step funnel (plain and strict).
#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <exception>
#include <span>
#include <string>

#include "fatal.h"
#include "steps.h"
#include "value_classes.h"

namespace funnels::steps {
namespace {

// Step numbers are signed 8-bit, so no event can name a step above 127:
// state beyond it would always stay at its default.
constexpr uint64_t kHighestStep = 127;
// Collected UUIDs per step, not counting the path's own one put first.
constexpr size_t kUuidsPerStep = 9;
// Per-step state cleared for each value without a loop on the step count;
// more steps than this are cleared in a loop.
constexpr size_t kClearedSteps = 7;

// An event of a run with differing step lists, cut down to one step.
struct StepCopy {
    const Event* event;
    int8_t step;
};

// Per-request settings the funnel reads while handling events.
struct Settings {
    double window;
    size_t steps;  // highest step with state: num_steps capped at kHighestStep
    uint64_t num_steps;
    bool strict;
    bool all_events;
    // breakdown_step, or a step index no event reaches.
    uint64_t breakdown_step;
    // Whether entered[steps] is the funnel's last step, so that reaching it ends the pass.
    bool ends_early;
};

// A test of an event's breakdown value against the value being computed,
// made by the "step_" attribution, and its outcome.
struct BreakdownTest {
    const Event* event;
    bool matched;
};

// One step of a path: its event and the node of the step before. Nodes are
// named by their number, 1 + their index, so that 0 (no node: the step before
// step 1) is the default.
struct PathNode {
    const Event* event;
    size_t parent;
};

// An EnteredTimestamp whose timings and uuids are the events along the
// chain ending at `tail`. A path's lists never change once it is built, so
// paths that share a beginning can share its nodes: an advance adds one node
// instead of copying both lists, and copying a path copies three words.
struct PathEntry {
    double timestamp = 0.0;
    bool excluded = false;
    uint32_t length = 0;  // number of steps on the path
    size_t tail = 0;
};

// The state of one breakdown value. Kept by the funnel and reused, so that
// the vectors keep their capacity across breakdown values and lines. Per-step
// state has room for every step, so that a value's start clears only the
// entries its request uses. Entries above the request's steps are stale and
// never read.
struct OrderedState {
    std::array<PathEntry, kHighestStep + 1> entered;  // index = step number, 0 = entry point
    size_t max_step = 0;
    PathEntry max_entry;
    // Every path's steps, appended only; the first node_count are in use.
    std::vector<PathNode> nodes;
    size_t node_count = 0;
    // Row k-1 holds step k's list as the result gives it: slot 0 is left for
    // the id of the furthest path's own event, and collected[k-1] ids follow.
    std::array<std::array<Uuid, 1 + kUuidsPerStep>, kHighestStep> step_uuids;
    std::array<uint8_t, kHighestStep> collected;
    std::vector<BreakdownTest> tests;  // the tests of the pass, in order
    std::vector<const Event*> run;     // a run of several events with equal times
    std::vector<StepCopy> copies, sorted;

    void start(const Settings& s) {
        // A block of fixed size is copied by a few stores, without a loop.
        static constexpr std::array<PathEntry, kClearedSteps + 1> fresh{};
        std::copy(fresh.begin(), fresh.end(), entered.begin());
        std::memset(collected.data(), 0, kClearedSteps);
        if (s.steps > kClearedSteps) {
            std::fill(entered.begin() + kClearedSteps + 1, entered.begin() + s.steps + 1, PathEntry{});
            std::fill(collected.begin() + kClearedSteps, collected.begin() + s.steps, 0);
        }
        max_step = 0;
        max_entry = PathEntry{};
        node_count = 0;
        tests.clear();
    }

    const PathNode& node(size_t number) const { return nodes[number - 1]; }

    // `from` followed by the event.
    PathEntry extend(const PathEntry& from, const Event& event) {
        if (node_count == nodes.size()) nodes.resize(2 * nodes.size() + 16);
        nodes[node_count++] = {&event, from.tail};
        return {from.timestamp, from.excluded, from.length + 1, node_count};
    }

    bool path_holds(const PathEntry& path, const Uuid& uuid) const {
        for (size_t n = path.tail; n != 0; n = node(n).parent)
            if (node(n).event->uuid == uuid) return true;
        return false;
    }
};

// One entry of an event's step list: the step k = |step| from entered[k-1],
// or with a negative step an exclusion for it. Inlined: it runs once or twice
// per event, and the call would cost a tenth of it.
[[gnu::always_inline]] inline void process_step(const Settings& s, OrderedState& st, const Event& event, int step,
                                                const PropVal& value, bool is_copy) {
    const size_t k = static_cast<size_t>(step < 0 ? -step : step);
    // Values outside the per-step state are ignored rather than trusted.
    if (k - 1 >= s.steps) return;

    PathEntry& prev = st.entered[k - 1];
    PathEntry& cur = st.entered[k];
    // One branch for the three tests: their outcomes follow the data.
    const bool in_window = (prev.timestamp != 0.0) & (event.timestamp - prev.timestamp <= s.window);
    const bool already_reached = cur.timestamp == prev.timestamp;
    if (!in_window | already_reached) return;

    if (step < 0) {
        if (prev.excluded) return;
        prev.excluded = true;
        if (st.max_step == k - 1 && event.timestamp - st.max_entry.timestamp <= s.window) st.max_entry.excluded = true;
        return;
    }

    if (s.breakdown_step == k - 1) {
        const bool matched = event.breakdown == value;
        st.tests.push_back({&event, matched});
        if (!matched) return;
    }
    // Within a run one event cannot serve two consecutive steps.
    if (is_copy && st.path_holds(prev, event.uuid)) return;

    // An excluded path does not advance, but still counts for max_step.
    const PathEntry next = st.extend(prev, event);
    if (!prev.excluded) {
        cur = next;
        uint8_t& count = st.collected[k - 1];
        if (count < kUuidsPerStep) st.step_uuids[k - 1][1 + count++] = event.uuid;
    }
    if ((k > st.max_step) | ((k == st.max_step) & st.max_entry.excluded)) {
        st.max_step = k;
        st.max_entry = next;
    }
}

// Back to the default entry unless `keep`. Masks rather than a branch:
// which steps an event lists follows the data.
void reset_unless(PathEntry& entry, bool keep) {
    const uint64_t mask = 0 - static_cast<uint64_t>(keep);
    entry.timestamp = std::bit_cast<double>(std::bit_cast<uint64_t>(entry.timestamp) & mask);
    entry.excluded &= keep;
    entry.length &= static_cast<uint32_t>(mask);
    entry.tail &= mask;
}

// In strict ordering an event handled alone breaks every path whose next
// step it does not list: `listed` has bit i set for each step i it lists.
void strict_reset(const Settings& s, OrderedState& st, const std::array<uint64_t, 2>& listed) {
    auto lists = [&](size_t i) { return (listed[i >> 6] >> (i & 63) & 1) != 0; };
    for (size_t i = 1; i <= s.steps; ++i) reset_unless(st.entered[i], lists(i));
}

// An event whose time no neighbour shares. Its entries are handled from the
// last to the first.
void handle_alone(const Settings& s, OrderedState& st, const Event& event, const PropVal& value) {
    std::array<uint64_t, 2> listed{};
    for (size_t n = event.steps.size(); n-- > 0;) {
        const int step = event.steps[n];
        process_step(s, st, event, step, value, false);
        // Bit 0, for entries that are not steps, is never looked at.
        const unsigned bit = step > 0 ? static_cast<unsigned>(step) : 0;
        listed[bit >> 6] |= uint64_t{1} << (bit & 63);
    }
    if (s.strict) strict_reset(s, st, listed);
}

// Orders st.copies by step, keeping their order within a step: a counting
// sort over the at most 127 step numbers, without the buffer a stable sort
// allocates.
void sort_by_step(const Settings& s, OrderedState& st) {
    std::array<uint32_t, kHighestStep + 2> at;
    std::fill_n(at.begin(), s.steps + 2, 0);
    for (const StepCopy& c : st.copies) ++at[static_cast<size_t>(c.step) + 1];
    for (size_t k = 1; k < s.steps + 2; ++k) at[k] += at[k - 1];
    st.sorted.resize(st.copies.size());
    for (const StepCopy& c : st.copies) st.sorted[at[static_cast<size_t>(c.step)]++] = c;
    st.copies.swap(st.sorted);
}

// The events in st.run, which share one time.
void handle_tied_run(const Settings& s, OrderedState& st, const PropVal& value) {
    const std::span<const Event* const> run(st.run);
    const auto& first_steps = run.front()->steps;
    const bool identical =
        std::all_of(run.begin() + 1, run.end(), [&](const Event* e) { return e->steps == first_steps; });
    if (identical) {
        for (const Event* e : run) handle_alone(s, st, *e, value);
        return;
    }

    // One-step copies, in run order. Steps beyond the per-step state would be
    // skipped anyway, so they get no copy.
    st.copies.clear();
    for (const Event* e : run)
        for (int8_t step : e->steps)
            if (step > 0 && static_cast<size_t>(step) <= s.steps) st.copies.push_back({e, step});
    // Most runs list their steps in order already.
    auto by_step = [](const StepCopy& a, const StepCopy& b) { return a.step < b.step; };
    if (!std::is_sorted(st.copies.begin(), st.copies.end(), by_step)) sort_by_step(s, st);
    for (const StepCopy& c : st.copies) process_step(s, st, *c.event, c.step, value, true);
}

// One pass over a value's events, event_at(0) to event_at(count - 1): cuts
// them into runs of equal times and handles the runs in order.
template <typename EventAt>
void run_pass(const Settings& s, OrderedState& st, size_t count, EventAt event_at, const PropVal& value) {
    for (size_t begin = 0; begin < count;) {
        const Event& first = event_at(begin);
        size_t end = begin + 1;
        while (end < count && event_at(end).timestamp == first.timestamp) ++end;
        st.entered[0] = PathEntry{first.timestamp, false, 0, 0};
        // Ties are rare: a lone event needs neither the list of its run nor the test of its lists.
        if (end - begin == 1) {
            handle_alone(s, st, first, value);
        } else {
            st.run.clear();
            for (size_t i = begin; i < end; ++i) st.run.push_back(&event_at(i));
            handle_tied_run(s, st, value);
        }
        begin = end;
        // The pass ends once a path has reached the last step; later events are not looked at.
        if (s.ends_early && st.entered[s.steps].timestamp > 0.0) break;
    }
}

// Gives `ends` exactly n entries.
void resize_ends(Buffer<uint32_t>& ends, uint64_t n) {
    try {
        ends.resize(n);
    } catch (const std::exception&) {  // bad_alloc or bad_array_new_length
        // A failure stops the filter with a diagnostic, not an abort.
        throw RequestError("num_steps " + std::to_string(n) + " is too large: its step lists do not fit in memory");
    }
}

void build_result(const Settings& s, OrderedState& st, const PropVal& value, Result& r) {
    r.breakdown = value;
    if (st.max_entry.excluded) {
        r.reached_step = -1;
        r.step_times.clear();
        r.uuids.clear();
        r.step_ends.clear();
        return;
    }
    r.reached_step = static_cast<int8_t>(static_cast<int>(st.max_step) - 1);
    // The path's own event of each step goes first in that step's list.
    const size_t length = st.max_entry.length;
    const size_t m = std::min(st.max_step, length);
    // Walked from the last step back; each step's time is taken from the
    // next one's, and the last step has no next one.
    r.step_times.resize(length ? length - 1 : 0);
    double next_time = 0.0;
    size_t at = length;
    for (size_t n = st.max_entry.tail; n != 0; n = st.node(n).parent) {
        const Event& e = *st.node(n).event;
        st.step_uuids[--at][0] = e.uuid;
        if (at + 1 < length) r.step_times[at] = next_time - e.timestamp;
        next_time = e.timestamp;
    }
    // Steps beyond the path skip slot 0; steps beyond the per-step state are empty.
    resize_ends(r.step_ends, s.num_steps);
    uint32_t end = 0;
    for (size_t i = 0; i < s.steps; ++i) {
        end += st.collected[i] + (i < m);
        r.step_ends[i] = end;
    }
    std::fill(r.step_ends.begin() + s.steps, r.step_ends.end(), end);
    // Every row is copied whole and the end moved by its count: a copy of
    // fixed size takes no branch on the lists' lengths, which follow the data.
    // The last row may write past `end`, into room that is then cut off.
    r.uuids.resize(end + 1 + kUuidsPerStep);
    Uuid* out = r.uuids.data();
    for (size_t i = 0; i < s.steps; ++i) {
        const auto& row = st.step_uuids[i];
        const size_t own = i < m;  // whether the path's own id leads the list
        out[0] = row[0];
        std::memcpy(out + own, row.data() + 1, sizeof(Uuid) * kUuidsPerStep);
        out += own + st.collected[i];
    }
    r.uuids.resize(end);
}

// Without "all_events" every value sees the same events, and a value steers
// the pass only through the breakdown tests of "step_". When each test of the
// last pass comes out the same for `value`, its pass would make the same
// moves and end in the same state.
bool same_pass(const OrderedState& st, const PropVal& value) {
    for (const BreakdownTest& t : st.tests)
        if ((t.event->breakdown == value) != t.matched) return false;
    return true;
}

}  // namespace

struct OrderedFunnel::State {
    OrderedState ordered;
    ValueClasses classes;  // with "all_events": the events of each value
};

void OrderedFunnel::calculate_funnel_from_user_events(const Args& args, ResultList& results) {
    Settings s;
    s.window = static_cast<double>(args.conversion_window_limit);
    s.num_steps = args.num_steps;
    s.steps = static_cast<size_t>(std::min(args.num_steps, kHighestStep));
    s.strict = args.funnel_order_type == FunnelOrder::Strict;
    s.all_events = args.breakdown_attribution_type.all_events;
    s.breakdown_step = args.breakdown_attribution_type.breakdown_step.value_or(UINT64_MAX);
    s.ends_early = args.num_steps <= kHighestStep;

    State& state = state_.get();
    OrderedState& st = state.ordered;

    const std::vector<Event>& events = args.value;
    if (s.all_events) state.classes.build(args.prop_vals, events, true);
    const size_t first = results.size();
    const bool shared = s.all_events && ValueClasses::worth_sharing(args.prop_vals.size());
    for (size_t v = 0; v < args.prop_vals.size(); ++v) {
        const PropVal& value = args.prop_vals[v];
        if (shared && state.classes.first_alike(v) != v) {
            results.repeat(first + state.classes.first_alike(v), value);
            continue;
        }
        // The state the last pass left is then this value's as well.
        if (v > 0 && !s.all_events && same_pass(st, value)) {
            build_result(s, st, value, results.next());
            continue;
        }
        st.start(s);
        if (s.all_events) {
            const std::span<const uint32_t> own = state.classes.events_of(v);
            run_pass(
                s, st, own.size(), [&](size_t i) -> const Event& { return events[own[i]]; }, value);
        } else {
            run_pass(
                s, st, events.size(), [&](size_t i) -> const Event& { return events[i]; }, value);
        }
        build_result(s, st, value, results.next());
    }
}

}  // namespace funnels::steps
