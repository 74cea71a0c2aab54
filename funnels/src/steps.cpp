// The ordered step funnel (plain and strict).
#include <algorithm>
#include <array>
#include <cstddef>
#include <exception>
#include <span>
#include <string>

#include "fatal.h"
#include "steps.h"

namespace funnels::steps {
namespace {

// Step numbers are signed 8-bit, so no event can name a step above 127:
// state beyond it would always stay at its default.
constexpr uint64_t kHighestStep = 127;
// Collected UUIDs per step, not counting the path's own one put first.
constexpr size_t kUuidsPerStep = 9;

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
    std::optional<uint64_t> breakdown_step;
};

// One step of a path: its event and the node of the step before (-1 at step 1).
struct PathNode {
    const Event* event;
    int64_t parent;
};

// An EnteredTimestamp whose timings and uuids are the events along the
// chain ending at `tail`. A path's lists never change once it is built, so
// paths that share a beginning can share its nodes: an advance adds one node
// instead of copying both lists, and copying a path copies four words.
struct PathEntry {
    double timestamp = 0.0;
    bool excluded = false;
    uint32_t length = 0;  // number of steps on the path
    int64_t tail = -1;
};

// The state of one breakdown value. Kept per thread and reused, so that the
// vectors keep their capacity across breakdown values and lines.
struct OrderedState {
    std::vector<PathEntry> entered;  // index = step number, 0 = entry point
    size_t max_step = 0;
    PathEntry max_entry;
    std::vector<PathNode> nodes;  // every path's steps, appended only
    // step_uuids: list k-1 holds the first collected[k-1] ids of row k-1.
    std::vector<Uuid> step_uuids;
    std::vector<uint8_t> collected;
    std::vector<int32_t> picked;  // with "all_events": indices of the value's events
    std::vector<const Event*> selected;
    std::vector<StepCopy> copies;
    std::vector<const Event*> path_events;  // the furthest path, step 1 first

    void start(const Settings& s) {
        entered.assign(s.steps + 1, PathEntry{});
        max_step = 0;
        max_entry = PathEntry{};
        nodes.clear();
        if (step_uuids.size() < s.steps * kUuidsPerStep) step_uuids.resize(s.steps * kUuidsPerStep);
        collected.assign(s.steps, 0);
    }

    // `from` followed by the event.
    PathEntry extend(const PathEntry& from, const Event& event) {
        nodes.push_back({&event, from.tail});
        return {from.timestamp, from.excluded, from.length + 1, static_cast<int64_t>(nodes.size() - 1)};
    }

    bool path_holds(const PathEntry& path, const Uuid& uuid) const {
        for (int64_t n = path.tail; n >= 0; n = nodes[static_cast<size_t>(n)].parent)
            if (nodes[static_cast<size_t>(n)].event->uuid == uuid) return true;
        return false;
    }
};

void process_event(const Settings& s, OrderedState& st, const Event& event, std::span<const int8_t> steps,
                   const PropVal& value, bool is_copy) {
    for (size_t n = steps.size(); n-- > 0;) {
        const int step = steps[n];
        const size_t k = static_cast<size_t>(step < 0 ? -step : step);
        // Values outside the per-step state are ignored rather than trusted.
        if (k - 1 >= s.steps) continue;

        PathEntry& prev = st.entered[k - 1];
        PathEntry& cur = st.entered[k];
        // One branch for the three tests: their outcomes follow the data.
        const bool in_window = (prev.timestamp != 0.0) & (event.timestamp - prev.timestamp <= s.window);
        const bool already_reached = cur.timestamp == prev.timestamp;
        if (!in_window | already_reached) continue;

        if (step < 0) {
            if (prev.excluded) continue;
            prev.excluded = true;
            if (st.max_step == k - 1 && event.timestamp - st.max_entry.timestamp <= s.window)
                st.max_entry.excluded = true;
            continue;
        }

        if (s.breakdown_step && *s.breakdown_step == k - 1 && !(event.breakdown == value)) continue;
        // Within a run one event cannot serve two consecutive steps.
        if (is_copy && st.path_holds(prev, event.uuid)) continue;

        // An excluded path does not advance, but still counts for max_step.
        const PathEntry next = st.extend(prev, event);
        if (!prev.excluded) {
            cur = next;
            uint8_t& count = st.collected[k - 1];
            if (count < kUuidsPerStep) st.step_uuids[(k - 1) * kUuidsPerStep + count++] = event.uuid;
        }
        if ((k > st.max_step) | ((k == st.max_step) & st.max_entry.excluded)) {
            st.max_step = k;
            st.max_entry = next;
        }
    }
}

// In strict ordering an event handled alone breaks every path whose next
// step it does not match.
void strict_reset(const Settings& s, OrderedState& st, const Event& event) {
    if (!s.strict) return;
    // A bit per step: zeroing a byte array for every event costs more.
    uint64_t listed[2] = {0, 0};
    for (int8_t step : event.steps)
        if (step > 0) listed[step >> 6] |= uint64_t{1} << (step & 63);
    for (size_t i = 1; i <= s.steps; ++i)
        if (!(listed[i >> 6] >> (i & 63) & 1)) st.entered[i] = PathEntry{};
}

void handle_run(const Settings& s, OrderedState& st, std::span<const Event* const> run, const PropVal& value) {
    st.entered[0] = PathEntry{run.front()->timestamp, false, 0, -1};

    const auto& first_steps = run.front()->steps;
    const bool identical = std::all_of(run.begin() + 1, run.end(),
                                       [&](const Event* e) { return e->steps == first_steps; });
    if (identical) {
        for (const Event* e : run) {
            process_event(s, st, *e, e->steps, value, false);
            strict_reset(s, st, *e);
        }
        return;
    }

    // Copies by step, keeping run order within a step: a counting sort over
    // the at most 127 step numbers, without the buffer a stable sort allocates.
    // Steps beyond the per-step state would be skipped anyway, so they get no copy.
    auto copied = [&](int8_t step) { return step > 0 && static_cast<size_t>(step) <= s.steps; };
    std::array<uint32_t, kHighestStep + 2> at;
    std::fill_n(at.begin(), s.steps + 2, 0);
    size_t count = 0;
    for (const Event* e : run)
        for (int8_t step : e->steps)
            if (copied(step)) ++at[static_cast<size_t>(step) + 1], ++count;
    for (size_t k = 1; k < s.steps + 2; ++k) at[k] += at[k - 1];
    st.copies.resize(count);
    for (const Event* e : run)
        for (int8_t step : e->steps)
            if (copied(step)) st.copies[at[static_cast<size_t>(step)]++] = {e, step};
    for (const StepCopy& c : st.copies) process_event(s, st, *c.event, std::span<const int8_t>(&c.step, 1), value, true);
}

void select_events(const Settings& s, OrderedState& st, const std::vector<Event>& events, const PropVal& value) {
    if (!s.all_events) {
        st.selected.resize(events.size());
        for (size_t i = 0; i < events.size(); ++i) st.selected[i] = &events[i];
        return;
    }
    st.selected.resize(select_value_events(events, value, st.picked));
    for (size_t i = 0; i < st.selected.size(); ++i) st.selected[i] = &events[static_cast<size_t>(st.picked[i])];
}

void build_result(const Settings& s, OrderedState& st, const PropVal& value, Result& r) {
    r.breakdown = value;
    r.step_times.clear();
    if (st.max_entry.excluded) {
        r.reached_step = -1;
        r.step_uuids.clear();
        return;
    }
    auto& path = st.path_events;
    path.resize(st.max_entry.length);
    size_t at = path.size();
    for (int64_t n = st.max_entry.tail; n >= 0; n = st.nodes[static_cast<size_t>(n)].parent)
        path[--at] = st.nodes[static_cast<size_t>(n)].event;
    const size_t m = std::min(st.max_step, path.size());
    r.reached_step = static_cast<int8_t>(static_cast<int>(st.max_step) - 1);
    for (size_t i = 1; i < path.size(); ++i) r.step_times.push_back(path[i]->timestamp - path[i - 1]->timestamp);
    try {
        r.step_uuids.resize(s.num_steps);
    } catch (const std::exception&) {  // length_error or bad_alloc
        // A failure stops the filter with a diagnostic, not an abort.
        fatal("num_steps " + std::to_string(s.num_steps) + " is too large: its step lists do not fit in memory");
    }
    for (size_t i = 0; i < r.step_uuids.size(); ++i) {
        auto& list = r.step_uuids[i];
        list.clear();
        if (i >= s.steps) continue;
        if (i < m) list.push_back(path[i]->uuid);
        const Uuid* ids = st.step_uuids.data() + i * kUuidsPerStep;
        list.insert(list.end(), ids, ids + st.collected[i]);
    }
}

}  // namespace

void AggregateFunnelRow::calculate_funnel_from_user_events(const Args& args) {
    Settings s;
    s.window = static_cast<double>(args.conversion_window_limit);
    s.num_steps = args.num_steps;
    s.steps = static_cast<size_t>(std::min(args.num_steps, kHighestStep));
    s.strict = args.funnel_order_type == "strict";
    s.all_events = args.breakdown_attribution_type == "all_events";
    s.breakdown_step = breakdown_step;

    thread_local OrderedState st;
    results.reserve(results.size() + args.prop_vals.size());

    for (const PropVal& value : args.prop_vals) {
        st.start(s);
        select_events(s, st, args.value, value);

        const std::span<const Event* const> events(st.selected);
        for (size_t begin = 0; begin < events.size();) {
            size_t end = begin + 1;
            while (end < events.size() && events[end]->timestamp == events[begin]->timestamp) ++end;
            handle_run(s, st, events.subspan(begin, end - begin), value);
            begin = end;
            // The pass ends once a path has reached the last step; later events are not looked at.
            if (args.num_steps <= kHighestStep && st.entered[s.steps].timestamp > 0.0) break;
        }
        build_result(s, st, value, next_result(results));
    }
}

}  // namespace funnels::steps
